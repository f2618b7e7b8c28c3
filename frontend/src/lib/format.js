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
