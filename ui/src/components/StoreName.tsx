// A store's name where room is short: the parts that tell stores apart stay readable, the whole
// name is the tooltip, and the text content stays the whole name.
import { splitStoreName, STORE_NAME_SEPARATOR } from './storeName';

/**
 * `line`: one line; the account gives way first, then the kind, the region never.
 * `lines`: the account on one line, kind · region under it; there too the kind gives way before the region.
 * `wrap`: the whole name, broken into lines only between its parts.
 */
export function StoreName({ name, layout = 'line', class: extra, tooltip = true }: {
  name: string;
  layout?: 'line' | 'lines' | 'wrap';
  class?: string;
  /** false where an enclosing element's tooltip already carries the name. */
  tooltip?: boolean;
}) {
  const { account, kind, region } = splitStoreName(name);
  const title = tooltip ? name : undefined;
  const cls = `store-name ${layout}${extra ? ` ${extra}` : ''}`;
  if (region === '') {
    return <span class={`${cls} plain`} title={title}>{name}</span>;
  }
  if (layout === 'wrap') {
    return (
      <span class={cls} title={title}>
        {account}{STORE_NAME_SEPARATOR}
        {kind !== '' && <><span class="store-kind">{kind}</span>{STORE_NAME_SEPARATOR}</>}
        <span class="store-region">{region}</span>
      </span>
    );
  }
  if (layout === 'lines') {
    return (
      <span class={cls} title={title}>
        <span class="store-account">{account}</span>
        {/* Kept in the text, so that the name reads whole to a screen reader and to a copy. */}
        <span class="store-break">{STORE_NAME_SEPARATOR}</span>
        <span class="store-where">
          {kind !== '' && <span class="store-kind">{kind}</span>}
          <span class="store-region">{kind !== '' && STORE_NAME_SEPARATOR}{region}</span>
        </span>
      </span>
    );
  }
  return (
    <span class={cls} title={title}>
      <span class="store-account">{account}</span>
      {kind !== '' && <><span class="store-sep">{STORE_NAME_SEPARATOR}</span><span class="store-kind">{kind}</span></>}
      <span class="store-sep">{STORE_NAME_SEPARATOR}</span>
      <span class="store-region">{region}</span>
    </span>
  );
}
