// Outgoing links of a resource: the vendor's web console and, for AKS clusters, Pellori.
import type { Resource } from '../../bridge/types';

export const AWS_CONSOLE = 'https://console.aws.amazon.com';
export const AZURE_PORTAL = 'https://portal.azure.com';
export const AKS_TYPE = 'microsoft.containerservice/managedclusters';

export function consoleLinkLabel(resource: Pick<Resource, 'provider'>): string {
  return resource.provider === 'aws' ? 'Open in AWS console' : 'Open in portal';
}

// Every part of an id that goes into a URL is encoded; the path's own slashes stay.
function encodePath(id: string): string {
  return id.split('/').map(encodeURIComponent).join('/');
}

export function consoleUrl(resource: Pick<Resource, 'provider' | 'id'>): string {
  if (resource.provider === 'aws') {
    return resource.id.startsWith('arn:')
      ? `${AWS_CONSOLE}/go/view?arn=${encodeURIComponent(resource.id)}`
      : `${AWS_CONSOLE}/resource-groups/resource-explorer`;
  }
  return `${AZURE_PORTAL}/#@/resource${encodePath(resource.id)}`;
}

function properties(raw: unknown): Record<string, unknown> | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const p = (raw as Record<string, unknown>).properties;
  return typeof p === 'object' && p !== null && !Array.isArray(p) ? (p as Record<string, unknown>) : null;
}

function lowerText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value.toLowerCase() : null;
}

export function clusterLink(resource: Resource): string {
  const q = new URLSearchParams();
  q.append('provider', 'azure');
  q.append('id', resource.id);
  q.append('subscription', resource.accountId);
  q.append('group', resource.group ?? '');
  q.append('name', resource.name);
  if (resource.region) q.append('location', resource.region);
  const props = properties(resource.raw);
  const fqdn = lowerText(props?.fqdn);
  if (fqdn) q.append('fqdn', fqdn);
  const privateFqdn = lowerText(props?.privateFQDN);
  if (privateFqdn) q.append('privateFqdn', privateFqdn);
  if (props && props.aadProfile !== undefined && props.aadProfile !== null) q.append('entra', '1');
  return `pellori://cluster?${q.toString()}`;
}

/** The AWS account that owns a resource, when its raw JSON names one. */
export function owningAccount(resource: Resource): string | null {
  if (resource.provider !== 'aws' || typeof resource.raw !== 'object' || resource.raw === null) return null;
  const v = (resource.raw as Record<string, unknown>).owningAccountId;
  return typeof v === 'string' ? v : null;
}
