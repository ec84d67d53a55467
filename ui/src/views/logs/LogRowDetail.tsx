// The side panel of one log row: every column, long values as blocks, and its trace.
import { Copy, X } from 'lucide-preact';
import type { LogColumn } from '../../bridge/types';
import { writeClipboardText } from '../../bridge/services';
import { cellText, isLongValue, isOperationIdColumn, prettyValue, rowJson, type LogRow } from './cells';

export function LogRowDetail({ columns, row, onClose, onOpenTrace }: {
  columns: LogColumn[];
  row: LogRow;
  onClose: () => void;
  onOpenTrace: (id: string) => void;
}) {
  const opColumn = columns.findIndex((c) => isOperationIdColumn(c.name));
  const opId = opColumn >= 0 ? cellText(row[opColumn]) : '';
  return (
    <aside class="detail" aria-label="Row">
      <div class="detail-top">
        <h2 class="detail-head">Row</h2>
        <button
          type="button"
          class="icon-btn"
          title="Copy as JSON"
          aria-label="Copy as JSON"
          onClick={() => writeClipboardText(rowJson(columns, row)).catch(() => {})}
        >
          <Copy size={16} />
        </button>
        <button type="button" class="icon-btn" title="Close" aria-label="Close" onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      {opId !== '' && (
        <button type="button" class="btn secondary small" onClick={() => onOpenTrace(opId)}>Open trace</button>
      )}
      <div class="log-props">
        {columns.map((c, i) => {
          const value = row[i];
          if (isLongValue(value)) {
            return (
              <div key={i} class="prop long">
                <span class="mono muted">{c.name}</span>
                <pre class="code">{prettyValue(value)}</pre>
              </div>
            );
          }
          const text = cellText(value);
          return [
            <span key={`${i}-n`} class="mono muted prop-name">{c.name}</span>,
            <span key={`${i}-v`} class={text === '' ? 'prop-value muted' : 'prop-value'}>{text === '' ? 'empty' : text}</span>,
          ];
        })}
      </div>
    </aside>
  );
}
