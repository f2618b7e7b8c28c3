// Patch notes arrive from the distribution server as plain text or a small
// Markdown subset. They are turned into plain data here (blocks of styled
// text runs) and laid out by PatchNotes.svelte as text nodes only: nothing a
// server sends is ever read as markup, so "<script>" in a note is shown as
// those eight characters.
//
// Understood: "#", "##", "###" headings; "-", "*", "+" and "1." list items;
// paragraphs separated by blank lines; **strong**, *emphasis* and _emphasis_;
// [text](address) and <address> links, shown as their text alone (a note
// never navigates the launcher's window). Everything else is text.

const MAX_NOTES_LENGTH = 20000;

// [{ kind: 'heading', level, runs } | { kind: 'paragraph', runs } | { kind: 'list', ordered, items: [runs] }]
// where runs are [{ text, strong, emphasis }].
export function parsePatchNotes(source) {
  if (typeof source !== 'string' || source.trim() === '') return [];
  const text = source.length > MAX_NOTES_LENGTH ? `${source.slice(0, MAX_NOTES_LENGTH)}…` : source;
  const blocks = [];
  let paragraph = [];
  let list = null;

  const endParagraph = () => {
    if (paragraph.length) blocks.push({ kind: 'paragraph', runs: parseInline(paragraph.join(' ')) });
    paragraph = [];
  };
  const endList = () => {
    if (list) blocks.push(list);
    list = null;
  };

  for (const rawLine of text.replace(/\r\n?/g, '\n').split('\n')) {
    const line = rawLine.trim();
    if (line === '') {
      endParagraph();
      endList();
      continue;
    }
    const heading = /^(#{1,3})\s+(.*)$/.exec(line);
    if (heading) {
      endParagraph();
      endList();
      blocks.push({ kind: 'heading', level: heading[1].length, runs: parseInline(heading[2].replace(/\s+#+$/, '')) });
      continue;
    }
    const item = /^(?:([-*+])|(\d{1,9})[.)])\s+(.*)$/.exec(line);
    if (item) {
      endParagraph();
      const ordered = item[2] !== undefined;
      if (list && list.ordered !== ordered) endList();
      if (!list) list = { kind: 'list', ordered, items: [] };
      list.items.push(parseInline(item[3]));
      continue;
    }
    if (list && /^\s{2,}/.test(rawLine)) {
      // An indented line carries on the list item above it.
      const last = list.items.length - 1;
      list.items[last] = parseInline(`${runsText(list.items[last])} ${line}`);
      continue;
    }
    endList();
    paragraph.push(line);
  }
  endParagraph();
  endList();
  return blocks;
}

// The plain text of a block's runs.
export function runsText(runs) {
  return runs.map((r) => r.text).join('');
}

function parseInline(source) {
  const linked = source
    .replace(/\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/g, (_, label, address) => label || address)
    .replace(/<((?:https?|mailto):[^>\s]+)>/g, '$1');
  const runs = [];
  const push = (text, strong, emphasis) => {
    if (!text) return;
    const last = runs[runs.length - 1];
    if (last && last.strong === strong && last.emphasis === emphasis) last.text += text;
    else runs.push({ text, strong, emphasis });
  };
  // **strong**, then *emphasis* or _emphasis_ (an underscore inside a word,
  // as in file_name, is a letter).
  const pattern = /\*\*(.+?)\*\*|\*([^*\s](?:[^*]*[^*\s])?)\*|(?<![A-Za-z0-9])_([^_\s](?:[^_]*[^_\s])?)_(?![A-Za-z0-9])/g;
  let at = 0;
  for (const match of linked.matchAll(pattern)) {
    push(linked.slice(at, match.index), false, false);
    if (match[1] !== undefined) {
      for (const inner of parseInline(match[1])) push(inner.text, true, inner.emphasis);
    } else {
      push(match[2] ?? match[3], false, true);
    }
    at = match.index + match[0].length;
  }
  push(linked.slice(at), false, false);
  return runs;
}
