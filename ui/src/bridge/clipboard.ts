// Copying a secret: the clipboard is emptied again a while later, whatever it holds by then.
import { writeClipboardText } from './services';

export const CLIPBOARD_CLEAR_MS = 45_000;

/**
 * Writes `text`, then schedules the clearing. The clearing is not tied to any view: it runs even
 * when the dialog or panel that copied has gone. A refused write rejects and schedules nothing.
 */
export async function copyThenClear(text: string, afterMs = CLIPBOARD_CLEAR_MS): Promise<void> {
  await writeClipboardText(text);
  setTimeout(() => {
    writeClipboardText('').catch(() => {});
  }, afterMs);
}
