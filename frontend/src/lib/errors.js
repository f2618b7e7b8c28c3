// The bridge rejects with the service's error text as a plain string; anything
// else (a failed fetch, a thrown Error) is reduced to its message.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
