// Size and speed texts of the progress displays. Base 1024; the boundaries are
// strict comparisons, so 1024 is already "1.0 KB".

const KiB = 1024;
const MiB = 1048576;
const GiB = 1073741824;

// toFixed picks the step nearest to the exact binary value and, on an exact
// tie, the larger step, which is the rounding these texts promise.
const fixed = (n, digits) => n.toFixed(digits);

// Shortest round-tripping decimal of n without exponent notation: a tiny
// speed must read "0.0000001 B", never "1e-7 B".
function plainDecimal(n) {
  const s = String(n);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(s);
  if (!m) return s;
  const [, sign, lead, rest = '', expText] = m;
  const exp = Number(expText);
  const digits = lead + rest;
  if (exp < 0) return `${sign}0.${'0'.repeat(-exp - 1)}${digits}`;
  return sign + digits.padEnd(exp + 1, '0');
}

export function formatBytes(n) {
  if (n < KiB) return `${plainDecimal(n)} B`;
  if (n < MiB) return `${fixed(n / KiB, 1)} KB`;
  if (n < GiB) return `${fixed(n / MiB, 1)} MB`;
  return `${fixed(n / GiB, 2)} GB`;
}

export function formatSpeed(bytesPerSecond) {
  return `${formatBytes(bytesPerSecond)}/s`;
}

// The admin view never shows a bare byte count: small files read as "0.5 KB".
export function formatUploadBytes(n) {
  if (n < MiB) return `${fixed(n / KiB, 1)} KB`;
  if (n < GiB) return `${fixed(n / MiB, 1)} MB`;
  return `${fixed(n / GiB, 2)} GB`;
}

// "12 s left", "4 min left", "1 h 5 min left"; empty while the service does
// not know yet (it sends -1). Above a minute the seconds would only flicker,
// so the text rounds to whole minutes.
export function formatTimeLeft(eta) {
  if (typeof eta !== 'number' || !Number.isFinite(eta) || eta < 0) return '';
  const seconds = Math.round(eta);
  if (seconds < 60) return `${seconds} s left`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `${hours} h ${rest} min left` : `${hours} h left`;
}

// Shown while a lost connection waits for its next automatic try.
export function retryText(retryIn) {
  return `Connection lost \u2014 retrying in ${Math.ceil(retryIn)} s`;
}

// Whether a progress record says the transfer is waiting to try again.
export function waitingToRetry(progress) {
  return typeof progress?.retryIn === 'number' && progress.retryIn > 0;
}
