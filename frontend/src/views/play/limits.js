// The bandwidth limits as the service keeps them (bytes per second, 0 for
// unlimited) and as the player types them (MB/s, base 1024 like every size
// text of the launcher).
const MiB = 1048576;

export const limitFields = [
  { id: 'download', key: 'downloadBytesPerSecond', label: 'Download limit', adminOnly: false },
  { id: 'upload', key: 'uploadBytesPerSecond', label: 'Upload limit', adminOnly: true },
];

// Empty for unlimited, so the field shows its "Unlimited" placeholder.
export function limitText(bytesPerSecond) {
  if (!bytesPerSecond) return '';
  return String(Number((bytesPerSecond / MiB).toFixed(2)));
}

// Bytes per second for the typed text, 0 for empty or zero, null when it is
// not a plain non-negative number (a comma is taken as a decimal point).
export function parseLimit(text) {
  const t = String(text ?? '').trim().replace(',', '.');
  if (t === '') return 0;
  if (!/^(\d+(\.\d*)?|\.\d+)$/.test(t)) return null;
  const bytes = Math.round(Number(t) * MiB);
  return Number.isSafeInteger(bytes) ? bytes : null;
}
