// What a view shows when it has nothing to list.
import type { ComponentChildren } from 'preact';

export function EmptyState({ title, body }: { title: string; body?: ComponentChildren }) {
  return (
    <div class="empty">
      <p class="empty-title">{title}</p>
      {body !== undefined && body !== null && body !== '' && <div class="empty-body">{body}</div>}
    </div>
  );
}
