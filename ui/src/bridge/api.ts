// One method per native command. Arguments left out by the caller are left out of the object.
import { invoke } from './transport';
import type {
  AccountsResult, ActionOutcome, ActionSpec, AuditEntry, CostPeriod, CostReport, LogResult, LogSource,
  LogTemplate, ProviderInfo, ProviderKey, Resource, Secret, SecretStatus, SecretStore, SecretValue,
  SecretVersion, StoreDiff, Trace,
} from './types';

export const api = {
  providers: () => invoke<ProviderInfo[]>('providers', {}),
  listAccounts: () => invoke<AccountsResult>('list_accounts', {}),
  syncInventory: (provider: ProviderKey, accountIds: string[]) =>
    invoke<number>('sync_inventory', { provider, accountIds }),
  searchResources: (text: string, accountIds: string[], categories: string[], limit = 500) =>
    invoke<Resource[]>('search_resources', { query: { text, accountIds, categories, limit } }),
  syncStores: (provider: ProviderKey, accountIds: string[]) =>
    invoke<SecretStore[]>('sync_stores', { provider, accountIds }),
  listStores: () => invoke<SecretStore[]>('list_stores', {}),
  syncSecrets: (storeId: string) => invoke<number>('sync_secrets', { storeId }),
  searchSecrets: (text: string, storeIds: string[], status: SecretStatus, days = 30, limit = 2000) =>
    invoke<Secret[]>('search_secrets', { query: { text, storeIds, status, days, now: 0, limit } }),
  diffStores: (left: string, right: string) => invoke<StoreDiff>('diff_stores', { left, right }),
  secretVersions: (storeId: string, name: string) =>
    invoke<SecretVersion[]>('secret_versions', { storeId, name }),
  secretValue: (storeId: string, name: string, version?: string) =>
    invoke<SecretValue>('secret_value', version === undefined ? { storeId, name } : { storeId, name, version }),
  listLogSources: (provider: ProviderKey, accountIds: string[]) =>
    invoke<LogSource[]>('list_log_sources', { provider, accountIds }),
  logTemplates: (provider: ProviderKey) => invoke<LogTemplate[]>('log_templates', { provider }),
  queryLogs: (source: LogSource, query: string, timespan: string) =>
    invoke<LogResult>('query_logs', { source, query, timespan }),
  tailLogs: (source: LogSource, query: string, since: string) =>
    invoke<LogResult>('tail_logs', { source, query, since }),
  findTrace: (provider: ProviderKey, accountIds: string[], traceId: string, timespan: string) =>
    invoke<Trace>('find_trace', { provider, accountIds, traceId, timespan }),
  costReport: (provider: ProviderKey, accountIds: string[], groupBy: unknown, current: CostPeriod, previous: CostPeriod) =>
    invoke<CostReport>('cost_report', { provider, accountIds, query: { groupBy, current, previous } }),
  resourceActions: (resourceId: string) => invoke<ActionSpec[]>('resource_actions', { resourceId }),
  runAction: (resourceId: string, action: string, count?: number) =>
    invoke<ActionOutcome>('run_action', {
      request: count === undefined ? { resourceId, action } : { resourceId, action, count },
    }),
  auditLog: (resourceId?: string, limit = 500) =>
    invoke<AuditEntry[]>('audit_log', resourceId === undefined ? { limit } : { resourceId, limit }),
};

export type Api = typeof api;
