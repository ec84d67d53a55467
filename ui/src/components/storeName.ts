// Store names read "{account} · {kind} · {region}" (AWS) or are one word (a key vault). Stores of
// one account differ only in their ends, so narrow places cut the account before the kind and
// never the region.

export const STORE_NAME_SEPARATOR = ' \u00B7 ';

export interface StoreNameParts {
  account: string;
  /** Everything between the account and the region; empty for names of one or two parts. */
  kind: string;
  /** The last part; empty for a name of one part. */
  region: string;
}

export function splitStoreName(name: string): StoreNameParts {
  const parts = name.split(STORE_NAME_SEPARATOR);
  if (parts.length === 1) return { account: name, kind: '', region: '' };
  return {
    account: parts[0],
    kind: parts.slice(1, -1).join(STORE_NAME_SEPARATOR),
    region: parts[parts.length - 1],
  };
}

const cut = (text: string, keep: number) => (text.length <= keep ? text : `${text.slice(0, Math.max(1, keep - 1))}\u2026`);

/**
 * The name in at most `max` characters where that can be done: the account is cut first (down to
 * three characters and an ellipsis), then the kind; the region stays whole. For plain text, where
 * no style can shorten it (a drop-down list's entries).
 */
export function shortStoreName(name: string, max: number): string {
  if (name.length <= max) return name;
  const { account, kind, region } = splitStoreName(name);
  if (region === '') return cut(name, max);
  const tail = (k: string) => (k === '' ? '' : STORE_NAME_SEPARATOR + k) + STORE_NAME_SEPARATOR + region;
  const minAccount = Math.min(account.length, 4);
  const accountRoom = max - tail(kind).length;
  if (accountRoom >= minAccount) return cut(account, accountRoom) + tail(kind);
  const shortAccount = cut(account, minAccount);
  if (kind === '') return shortAccount + tail('');
  const kindRoom = max - shortAccount.length - tail('').length - STORE_NAME_SEPARATOR.length;
  return shortAccount + tail(cut(kind, Math.max(kindRoom, Math.min(kind.length, 4))));
}
