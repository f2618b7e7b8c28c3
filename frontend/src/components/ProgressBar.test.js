import { describe, expect, test } from 'vitest';
import { render } from '@testing-library/svelte';
import ProgressBar from './ProgressBar.svelte';

function parts(props) {
  const { container } = render(ProgressBar, { props });
  const q = (sel) => container.querySelector(sel);
  return {
    header: q('.progress-header'),
    label: q('.progress-header .label'),
    detail: q('.progress-header .detail'),
    pct: q('.progress-header .pct'),
    fill: q('.fill'),
    rail: q('.rail'),
    glow: q('.edge-glow'),
    bloom: q('.bloom'),
  };
}

describe('ProgressBar', () => {
  test('bare bar at 0: empty track, no header, no glow, invisible bloom', () => {
    const p = parts({ percent: 0 });
    expect(p.header).toBeNull();
    expect(p.glow).toBeNull();
    expect(p.bloom.style.opacity).toBe('0');
    expect(p.fill.style.transform).toBe('scaleX(0)');
  });

  // [percent, glow shown, bloom opacity, fill scale, rail offset]
  test.each([
    [1, false, '0', 'scaleX(0.01)', 'translateX(1%)'],
    [1.5, true, '0', 'scaleX(0.015)', 'translateX(1.5%)'],
    [2, true, '0', 'scaleX(0.02)', 'translateX(2%)'],
    [2.5, true, '1', 'scaleX(0.025)', 'translateX(2.5%)'],
    [57.3, true, '1', 'scaleX(0.573)', 'translateX(57.3%)'],
    // past 100 the fill, glow and bloom stop at the right end
    [130, true, '1', 'scaleX(1)', 'translateX(100%)'],
  ])('at %s%%', (percent, glow, bloomOpacity, fillTransform, railTransform) => {
    const p = parts({ percent });
    expect(p.glow !== null).toBe(glow);
    expect(p.bloom.style.opacity).toBe(bloomOpacity);
    expect(p.fill.style.transform).toBe(fillTransform);
    expect(p.rail.style.transform).toBe(railTransform);
  });

  // [props, label text, detail text or null, percentage text]
  test.each([
    [{ percent: 42, label: 'Uploading', detail: '1.0 MB / 2.0 MB' }, 'Uploading', '1.0 MB / 2.0 MB', '42.0%'],
    [{ percent: 104.26, label: 'Uploading' }, 'Uploading', null, '104.3%'],
    [{ percent: 7.25, detail: 'only detail' }, '', 'only detail', '7.3%'],
  ])('header for %o', (props, label, detail, pct) => {
    const p = parts(props);
    expect(p.label.textContent).toBe(label);
    expect(p.detail?.textContent ?? null).toBe(detail);
    expect(p.pct.textContent).toBe(pct);
  });

  test('follows its inputs when they change', async () => {
    const { container, rerender } = render(ProgressBar, { props: { percent: 0.5 } });
    expect(container.querySelector('.edge-glow')).toBeNull();
    await rerender({ percent: 50, label: 'Uploading' });
    expect(container.querySelector('.edge-glow')).not.toBeNull();
    expect(container.querySelector('.pct').textContent).toBe('50.0%');
    expect(container.querySelector('.bloom').style.opacity).toBe('1');
  });
});
