import { describe, expect, test } from 'vitest';
import { parsePatchNotes, runsText } from './patchNotes.js';

const plain = (text) => ({ text, strong: false, emphasis: false });
const strong = (text) => ({ text, strong: true, emphasis: false });
const emphasis = (text) => ({ text, strong: false, emphasis: true });

describe('patch notes', () => {
  test.each([
    ['nothing', '', []],
    ['blanks only', '  \n\n ', []],
    ['plain text joins its lines into one paragraph', 'Faster loading.\nFewer crashes.', [
      { kind: 'paragraph', runs: [plain('Faster loading. Fewer crashes.')] },
    ]],
    ['headings of three levels, closing hashes dropped', '# 1.2.0\n## Fixes ##\n### Small', [
      { kind: 'heading', level: 1, runs: [plain('1.2.0')] },
      { kind: 'heading', level: 2, runs: [plain('Fixes')] },
      { kind: 'heading', level: 3, runs: [plain('Small')] },
    ]],
    ['four hashes are text', '#### deep', [{ kind: 'paragraph', runs: [plain('#### deep')] }]],
    ['bullets of every kind make one list; a number starts another', '- a\n* b\n+ c\n1. one\n2) two', [
      { kind: 'list', ordered: false, items: [[plain('a')], [plain('b')], [plain('c')]] },
      { kind: 'list', ordered: true, items: [[plain('one')], [plain('two')]] },
    ]],
    ['an indented line carries on its item', '- first\n  and more\n- second', [
      { kind: 'list', ordered: false, items: [[plain('first and more')], [plain('second')]] },
    ]],
    ['emphasis and strong', 'a **big** and *small* and _other_ one', [
      { kind: 'paragraph', runs: [plain('a '), strong('big'), plain(' and '), emphasis('small'),
        plain(' and '), emphasis('other'), plain(' one')] },
    ]],
    ['an underscore inside a word is a letter', 'edit user_settings_file now', [
      { kind: 'paragraph', runs: [plain('edit user_settings_file now')] },
    ]],
    ['a lone star is text', '5 * 3 is 15', [{ kind: 'paragraph', runs: [plain('5 * 3 is 15')] }]],
    ['links are shown as their text', 'See [the forum](https://example.com/f "title") or <https://example.com>.', [
      { kind: 'paragraph', runs: [plain('See the forum or https://example.com.')] },
    ]],
    ['markup is text, never markup', '<script>alert(1)</script>\n<img src=x onerror=alert(1)>', [
      { kind: 'paragraph', runs: [plain('<script>alert(1)</script> <img src=x onerror=alert(1)>')] },
    ]],
    ['Windows line ends', '# Title\r\n\r\nBody', [
      { kind: 'heading', level: 1, runs: [plain('Title')] },
      { kind: 'paragraph', runs: [plain('Body')] },
    ]],
  ])('%s', (_, source, blocks) => {
    expect(parsePatchNotes(source)).toEqual(blocks);
  });

  test('what is not text gives no notes', () => {
    for (const value of [undefined, null, 42, {}, ['# a']]) expect(parsePatchNotes(value)).toEqual([]);
  });

  test('very long notes are cut, and say so', () => {
    const blocks = parsePatchNotes('x'.repeat(50000));
    expect(blocks).toHaveLength(1);
    const text = runsText(blocks[0].runs);
    expect(text.length).toBe(20001);
    expect(text.endsWith('…')).toBe(true);
  });
});
