// The pane of a view that is not in this build yet.
import type { ViewProps } from './types';

export function pendingView(title: string) {
  return function Pending(_: ViewProps) {
    return (
      <section class="view">
        <div class="view-main">
          <h1 class="view-head">{title}</h1>
        </div>
      </section>
    );
  };
}
