// Texts and looks that follow from the records the service sends to the play view.
import { formatBytes } from '../../lib/format.js';

const grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const plural = (n, one, many) => `${grouped.format(n)} ${n === 1 ? one : many}`;

// What the progress display says it is doing. A verify reuses the download's
// stages: "verifying" while installed files are hashed, "downloading" while
// damaged ones are fetched again.
export function stageLabel(progress, { verify = false, repair = null } = {}) {
  if (verify) return repair ? repairText(repair) : 'Verifying files';
  if (progress.stage === 'downloading') return 'Downloading update';
  if (progress.stage === 'verifying') return 'Verifying integrity';
  return 'Extracting files';
}

// Inline recolouring of the stage dot; other stages keep its turquoise 1.4 s pulse.
export function stageDotStyle(stage) {
  if (stage === 'verifying') return { background: 'rgb(170, 90, 255)', duration: '1.8s' };
  if (stage === 'extracting') return { background: 'rgb(70, 130, 255)', duration: '0.65s' };
  return null;
}

// While extracting the service counts entries, not bytes, in the same fields.
export function progressCounts(progress) {
  if (progress.stage === 'extracting')
    return `${grouped.format(progress.bytesDownloaded)} / ${grouped.format(progress.totalBytes)} files`;
  return `${formatBytes(progress.bytesDownloaded)} / ${formatBytes(progress.totalBytes)}`;
}

export function platformIcon(platform) {
  return (
    { windows: 'fa-brands fa-windows', macos: 'fa-brands fa-apple', linux: 'fa-brands fa-linux' }[platform] ??
    'fa-solid fa-display'
  );
}

// "1.1.0 · 2.10 GB", or "1.1.0 · 12.4 MB of 2.10 GB" when the update fetches
// only part of the build.
export const PILL_SEPARATOR = ' \u00a0\u00b7\u00a0 ';
export function updateSizeText(info) {
  const partial = typeof info.downloadSize === 'number' && info.downloadSize !== info.size;
  return partial ? `${formatBytes(info.downloadSize)} of ${formatBytes(info.size)}` : formatBytes(info.size);
}

export function repairText({ files, bytes }) {
  return `Repairing ${plural(files, 'file', 'files')} \u00b7 ${formatBytes(bytes)}`;
}

export function verifyResultText({ filesChecked, filesRepaired, bytesFetched }) {
  if (!filesRepaired) return `All ${plural(filesChecked, 'file', 'files')} verified`;
  return `Repaired ${plural(filesRepaired, 'file', 'files')} (${formatBytes(bytesFetched)})`;
}

// What the last installation did with files of the player's that stood where
// the new build ships its own: each was renamed beside its place.
export function keptAsideText(kept) {
  const leaf = (path) => path.slice(path.lastIndexOf('/') + 1);
  if (kept.length === 1) return `Kept your ${leaf(kept[0].path)} aside as ${leaf(kept[0].keptAs)}`;
  return `Kept ${grouped.format(kept.length)} of your files aside as NAME.player-N`;
}
