// The four shell services the page uses, and no other.
import { addEventHandler, invoke, removeEventHandler } from './transport';

export const DEEP_LINK_EVENT = 'deep-link://new-url';

export function writeClipboardText(text: string): Promise<void> {
  return invoke<void>('plugin:clipboard-manager|write_text', { text });
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

export function getCurrentDeepLinks(): Promise<string[] | null> {
  return invoke<string[] | null>('plugin:deep-link|get_current', {});
}

/**
 * Subscribes to the deep-link event. The returned function ends the subscription: it drops the
 * page's callback at once and tells the shell.
 */
export async function onDeepLink(callback: (urls: string[]) => void): Promise<() => void> {
  const handler = addEventHandler(DEEP_LINK_EVENT, (payload) => {
    const urls = Array.isArray(payload) ? payload.filter((u): u is string => typeof u === 'string') : [];
    callback(urls);
  });
  let eventId: unknown;
  try {
    eventId = await invoke('plugin:event|listen', { event: DEEP_LINK_EVENT, target: { kind: 'Any' }, handler });
  } catch (e) {
    removeEventHandler(DEEP_LINK_EVENT, handler);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    removeEventHandler(DEEP_LINK_EVENT, handler);
    invoke('plugin:event|unlisten', { event: DEEP_LINK_EVENT, eventId }).catch(() => {});
  };
}
