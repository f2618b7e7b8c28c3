import { describe, expect, test } from 'vitest';
import { formatBytes, formatSpeed, formatTimeLeft, formatUploadBytes, retryText } from './format.js';

const KiB = 1024;
const MiB = 1048576;
const GiB = 1073741824;

describe('size texts', () => {
  // [n, formatBytes, formatUploadBytes]
  test.each([
    [0, '0 B', '0.0 KB'],
    [512, '512 B', '0.5 KB'],
    [1000, '1000 B', '1.0 KB'],
    [1023, '1023 B', '1.0 KB'],
    [KiB, '1.0 KB', '1.0 KB'],
    [1536, '1.5 KB', '1.5 KB'],
    // a fraction of a byte per second is written out unrounded, never in exponent form
    [734.2857142857143, '734.2857142857143 B', '0.7 KB'],
    [1e-7, '0.0000001 B', '0.0 KB'],
    // exact ties go to the larger step
    [1.25 * KiB, '1.3 KB', '1.3 KB'],
    [1.125 * GiB, '1.13 GB', '1.13 GB'],
    // just below a tier boundary rounds up inside the lower tier
    [MiB - 1, '1024.0 KB', '1024.0 KB'],
    [MiB, '1.0 MB', '1.0 MB'],
    [GiB - 1, '1024.0 MB', '1024.0 MB'],
    [GiB, '1.00 GB', '1.00 GB'],
    [3 * GiB + 0.004 * GiB, '3.00 GB', '3.00 GB'],
    // no digit grouping in large counts
    [2048 * GiB, '2048.00 GB', '2048.00 GB'],
  ])('%s bytes', (n, bytesText, uploadText) => {
    expect(formatBytes(n)).toBe(bytesText);
    expect(formatUploadBytes(n)).toBe(uploadText);
  });

  test('a speed is the size text per second', () => {
    expect(formatSpeed(1536)).toBe('1.5 KB/s');
    expect(formatSpeed(734.2857142857143)).toBe('734.2857142857143 B/s');
  });
});

describe('time texts', () => {
  test.each([
    // nothing while the service does not know
    [-1, ''],
    [undefined, ''],
    [Number.NaN, ''],
    [0, '0 s left'],
    [12, '12 s left'],
    [59, '59 s left'],
    // seconds turn into minutes at the minute, rounded to the nearest
    [59.6, '1 min left'],
    [60, '1 min left'],
    [89, '1 min left'],
    [90, '2 min left'],
    [250, '4 min left'],
    // 59.5 minutes would read "60 min"
    [3569, '59 min left'],
    [3570, '1 h left'],
    [3600, '1 h left'],
    [3900, '1 h 5 min left'],
    [7 * 3600 + 59 * 60 + 40, '8 h left'],
  ])('eta %s reads "%s"', (eta, text) => {
    expect(formatTimeLeft(eta)).toBe(text);
  });

  test.each([
    [8, 'Connection lost \u2014 retrying in 8 s'],
    [1, 'Connection lost \u2014 retrying in 1 s'],
  ])('retry in %s', (retryIn, text) => {
    expect(retryText(retryIn)).toBe(text);
  });
});
