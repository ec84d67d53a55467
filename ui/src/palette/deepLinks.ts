// Deep links of the program's scheme. A link is data: it is parsed, never evaluated, and what it
// names is looked up among the cached resources.
import { api } from '../bridge/api';
import { getCurrentDeepLinks, onDeepLink } from '../bridge/services';
import type { Resource } from '../bridge/types';

export interface ResourceLink {
  id?: string;
  type?: string;
  name?: string;
  fqdn?: string;
}

export type DeepLink =
  | { kind: 'trace'; id: string; since?: number }
  | { kind: 'resource'; link: ResourceLink };

export const LINK_SEARCH_LIMIT = 200;

/** The link a URL text stands for, or null for one that does not parse or names nothing we open. */
export function parseDeepLink(text: string): DeepLink | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const target = url.hostname !== '' ? url.hostname : url.pathname.replace(/^\/+/, '');
  const param = (key: string): string | undefined => {
    const v = url.searchParams.get(key)?.trim();
    return v ? v : undefined;
  };
  if (target === 'trace') {
    const id = param('id');
    if (!id) return null;
    const since = Number(param('since'));
    return Number.isFinite(since) && since !== 0 ? { kind: 'trace', id, since } : { kind: 'trace', id };
  }
  if (target === 'resource') {
    const link: ResourceLink = {};
    const id = param('id');
    const type = param('type');
    const name = param('name');
    const fqdn = param('fqdn');
    if (id) link.id = id;
    if (type) link.type = type.toLowerCase();
    if (name) link.name = name;
    if (fqdn) link.fqdn = fqdn.toLowerCase();
    return link.id || link.name || link.fqdn ? { kind: 'resource', link } : null;
  }
  return null;
}

export interface DeepLinkHandlers {
  onTrace: (id: string, since?: number) => void;
  onResource: (link: ResourceLink) => void;
}

/** Handles the link the program was started with and every one handed over later; returns the teardown. */
export function watchDeepLinks(handlers: DeepLinkHandlers): () => void {
  let ended = false;
  let unlisten: (() => void) | null = null;
  const handle = (urls: unknown) => {
    if (ended || !Array.isArray(urls)) return;
    for (const text of urls) {
      if (typeof text !== 'string') continue;
      const link = parseDeepLink(text);
      if (link?.kind === 'trace') handlers.onTrace(link.id, link.since);
      else if (link?.kind === 'resource') handlers.onResource(link.link);
    }
  };
  getCurrentDeepLinks().then(handle, () => {});
  onDeepLink(handle).then(
    (stop) => {
      if (ended) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    ended = true;
    unlisten?.();
    unlisten = null;
  };
}

function propertyText(raw: unknown, key: string): string | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const props = (raw as Record<string, unknown>).properties;
  if (typeof props !== 'object' || props === null) return null;
  const v = (props as Record<string, unknown>)[key];
  return typeof v === 'string' ? v : null;
}

export function linkSearchWord(link: ResourceLink): string {
  if (link.name) return link.name;
  if (link.fqdn) return link.fqdn.split('.')[0];
  if (link.id) return link.id.split('/').pop() ?? '';
  return '';
}

/** The cached resource a link names: by id, else by fqdn, else by name. Rejects when the search fails. */
export async function resolveLinkedResource(link: ResourceLink): Promise<Resource | null> {
  const found = await api.searchResources(linkSearchWord(link), [], [], LINK_SEARCH_LIMIT);
  const results = Array.isArray(found) ? found : [];
  const candidates = link.type ? results.filter((r) => r.nativeType === link.type) : results;
  if (link.id) {
    const id = link.id.toLowerCase();
    const byId = results.find((r) => r.id.toLowerCase() === id);
    if (byId) return byId;
  }
  if (link.fqdn) {
    const fqdn = link.fqdn.toLowerCase();
    const byFqdn = candidates.find((r) =>
      [propertyText(r.raw, 'fqdn'), propertyText(r.raw, 'privateFQDN')].some((v) => v !== null && v.toLowerCase() === fqdn));
    if (byFqdn) return byFqdn;
  }
  if (link.name) {
    const name = link.name.toLowerCase();
    return candidates.find((r) => r.name.toLowerCase() === name) ?? null;
  }
  return null;
}
