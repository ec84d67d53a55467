// The JSON forms the native side answers with (fields as it writes them).

export type ProviderKey = 'azure' | 'aws' | 'gcp';
export type CapabilityText = 'inventory' | 'secret_store' | 'logs' | 'cost' | 'traces' | 'actions';
export type Tags = Record<string, string>;

export interface CommandError {
  kind: string;
  message: string;
}

export interface ProviderInfo {
  kind: ProviderKey;
  name: string;
  capabilities: CapabilityText[];
}

export interface Account {
  provider: ProviderKey;
  id: string;
  name: string;
  tenantId: string | null;
  isDefault: boolean;
}

export interface AccountsResult {
  accounts: Account[];
  errors: [ProviderKey, CommandError][];
}

export interface Resource {
  provider: ProviderKey;
  id: string;
  name: string;
  nativeType: string;
  category: string;
  accountId: string;
  group: string | null;
  region: string | null;
  tags: Tags;
  raw: unknown;
}

export interface SecretStore {
  provider: ProviderKey;
  id: string;
  name: string;
  endpoint: string;
  accountId: string;
  secretCount: number | null;
  syncedAt: number | null;
}

export interface Secret {
  storeId: string;
  name: string;
  enabled: boolean;
  contentType: string | null;
  created: number | null;
  updated: number | null;
  expires: number | null;
  notBefore: number | null;
  managed: boolean;
  tags: Tags;
}

export interface SecretVersion {
  version: string;
  enabled: boolean;
  created: number | null;
  updated: number | null;
  expires: number | null;
}

export interface SecretValue {
  name: string;
  version: string | null;
  value: string;
  contentType: string | null;
}

export interface LogSource {
  provider: ProviderKey;
  kind: string;
  id: string;
  name: string;
  accountId: string;
  group: string | null;
  region: string | null;
  timeColumn: string;
}

export interface LogColumn {
  name: string;
  type: string;
}

export interface LogResult {
  columns: LogColumn[];
  rows: unknown[][] | Record<string, unknown>[];
  warning: string | null;
}

export type SecretStatus = 'all' | 'expiring' | 'expired' | 'disabled' | 'recent';

export interface CostPeriod {
  from: string;
  to: string;
}

// Results whose shape belongs to the views that read them.
export type LogTemplate = Record<string, unknown>;
export type Trace = Record<string, unknown>;
export type CostReport = Record<string, unknown>;

export interface StoreDiff {
  onlyLeft: string[];
  onlyRight: string[];
  changed: string[];
  same: number;
}

export type ActionRisk = 'safe' | 'disruptive' | 'reveal';

export interface CountSpec {
  label: string;
  min: number;
  max: number;
  current: number | null;
}

export interface ActionSpec {
  id: string;
  title: string;
  description: string;
  risk: ActionRisk;
  count: CountSpec | null;
}

/** `secret` is present only when the action revealed one. */
export interface ActionOutcome {
  message: string;
  detail: string | null;
  secret?: string;
  // Set when the run went through but its Activity row could not be written.
  auditError?: string;
}

export interface AuditEntry {
  id: number;
  at: number;
  provider: string;
  accountId: string;
  resourceId: string;
  resourceName: string;
  resourceType: string;
  action: string;
  title: string;
  detail: string | null;
  ok: boolean;
  error: string | null;
}
