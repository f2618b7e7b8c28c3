import { describe, expect, test } from 'vitest';
import { render } from '@testing-library/svelte';
import PatchNotes from './PatchNotes.svelte';

describe('patch notes in the page', () => {
  test('headings, lists and emphasis are laid out under the title', () => {
    const { container, getByRole } = render(PatchNotes, {
      version: '1.2.0',
      notes: '# Fixes\n- **Faster** loading\n- fewer *crashes*\n\n1. one\n\nThanks!',
    });
    expect(getByRole('heading', { name: "What's new in 1.2.0" })).toBeTruthy();
    expect(container.querySelector('.heading').textContent).toBe('Fixes');
    expect([...container.querySelectorAll('ul li')].map((li) => li.textContent.trim())).toEqual([
      'Faster loading',
      'fewer crashes',
    ]);
    expect(container.querySelector('ul strong').textContent).toBe('Faster');
    expect(container.querySelector('ul em').textContent).toBe('crashes');
    expect(container.querySelectorAll('ol li')).toHaveLength(1);
    expect(container.querySelector('section > p:last-child').textContent.trim()).toBe('Thanks!');
  });

  test('markup from the server shows as text and makes no element', () => {
    const { container } = render(PatchNotes, {
      version: '1.2.0',
      notes: '<script>window.pwned = 1</script> [click](javascript:alert(1)) <b onmouseover=x>bold</b>',
    });
    const section = container.querySelector('section');
    expect(section.querySelector('script, b, a, img')).toBeNull();
    expect(section.textContent).toContain('<script>window.pwned = 1</script>');
    expect(section.textContent).toContain('click');
    expect(section.textContent).not.toContain('javascript:');
    expect(window.pwned).toBeUndefined();
  });

  test('no notes, no panel', () => {
    const { container } = render(PatchNotes, { version: '1.2.0', notes: '  ' });
    expect(container.querySelector('section')).toBeNull();
  });
});
