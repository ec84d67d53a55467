// A text with the words of a query marked. Text is always rendered as text, never as markup.

/** Runs of the text, flagged where a query word occurs (case-insensitive, left to right). */
export function highlightRuns(text: string, query: string): { text: string; hit: boolean }[] {
  const words = query.split(/\s+/).filter((w) => w !== '').map((w) => w.toLowerCase());
  if (words.length === 0 || text === '') return text === '' ? [] : [{ text, hit: false }];
  // Lower-cased one code unit at a time, so that positions in it are positions in the text.
  const lower = Array.from({ length: text.length }, (_, i) => {
    const c = text[i].toLowerCase();
    return c.length === 1 ? c : text[i];
  }).join('');
  const flags = new Array<boolean>(text.length).fill(false);
  for (const word of words) {
    let from = 0;
    for (;;) {
      const at = lower.indexOf(word, from);
      if (at < 0) break;
      for (let i = at; i < at + word.length; i++) flags[i] = true;
      from = at + word.length;
    }
  }
  const runs: { text: string; hit: boolean }[] = [];
  let start = 0;
  for (let i = 1; i <= text.length; i++) {
    if (i === text.length || flags[i] !== flags[start]) {
      runs.push({ text: text.slice(start, i), hit: flags[start] });
      start = i;
    }
  }
  return runs;
}

export function Highlight({ text, query }: { text: string; query: string }) {
  const runs = highlightRuns(text, query);
  return <>{runs.map((r, i) => (r.hit ? <mark key={i}>{r.text}</mark> : r.text))}</>;
}
