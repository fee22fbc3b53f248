// The agent's answer: one line "||code||value||". The code is the text between the first "||" and
// the next; the value is everything after that up to the final "||", and may itself hold "||".

// -> { code, value }, or null for the empty answer (a request without a command). Anything else
// that is not an answer gives undefined.
export function parseAnswer(text) {
  if (text === '') return null;
  if (typeof text !== 'string' || text.length < 6 || !text.startsWith('||') || !text.endsWith('||')) return undefined;
  const inner = text.slice(2, -2);
  const split = inner.indexOf('||');
  if (split < 0) return undefined;
  const code = inner.slice(0, split);
  if (!/^-?[0-9]+$/.test(code)) return undefined;
  return { code: Number(code), value: inner.slice(split + 2) };
}
