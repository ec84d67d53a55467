// A view's search field with its "/" key cap; "/" typed outside any field moves the focus here.
import { Search } from 'lucide-preact';
import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { Kbd } from './Kbd';
import { modalOpen } from './modal';

function typingInField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');
}

/**
 * "/" pressed while no field has the focus focuses `ref` instead of being typed anywhere. Off
 * where the view's own key map handles "/", and while a dialog or overlay holds the keyboard.
 */
export function useSlashFocus(ref: RefObject<HTMLInputElement>, on = true): void {
  useEffect(() => {
    if (!on) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || typingInField(e.target) || modalOpen() || !ref.current) return;
      e.preventDefault();
      ref.current.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [ref, on]);
}

export function SearchField({ value, onInput, placeholder, inputRef, slashKey = true }: {
  value: string;
  onInput: (text: string) => void;
  placeholder: string;
  inputRef: RefObject<HTMLInputElement>;
  slashKey?: boolean;
}) {
  useSlashFocus(inputRef, slashKey);
  return (
    <div class="search">
      <Search size={16} />
      <input
        ref={inputRef}
        type="text"
        value={value}
        placeholder={placeholder}
        aria-label={placeholder}
        spellcheck={false}
        autocomplete="off"
        onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)}
      />
      <Kbd>/</Kbd>
    </div>
  );
}
