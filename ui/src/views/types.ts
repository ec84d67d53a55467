// What the shell hands each view, and what the palette and deep links open.
import type { Account, SecretStore } from '../bridge/types';

export type ViewId = 'resources' | 'secrets' | 'compare' | 'logs' | 'traces' | 'cost' | 'activity';

export type OpenTarget =
  | { kind: 'view'; view: ViewId }
  | { kind: 'theme' }
  | { kind: 'resource'; id: string; name: string }
  | { kind: 'secret'; storeId: string; name: string };

export interface TraceRequest {
  key: number;
  id: string;
  since?: number;
}

export interface ViewProps {
  /** Picked ids, of the providers that offer what the view needs. */
  accountIds: string[];
  accounts: Account[];
  stores: SecretStore[];
  onStoresChange: (stores: SecretStore[]) => void;
  revision: number;
  target: OpenTarget | null;
  request: TraceRequest | null;
  onOpenTrace: (id: string, since?: number) => void;
  onOpenResource: (id: string, name: string) => void;
}
