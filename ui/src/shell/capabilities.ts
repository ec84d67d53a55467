// What the providers offer: the capabilities of one provider, and the views and accounts that a
// capability concerns.
import type { Account, CapabilityText, ProviderInfo, ProviderKey } from '../bridge/types';
import { pickedOf } from './accountPicks';

const FALLBACK_CAPABILITIES: CapabilityText[] = ['inventory', 'secret_store'];

export function capabilitiesOf(providers: ProviderInfo[], kind: ProviderKey): CapabilityText[] {
  return providers.find((p) => p.kind === kind)?.capabilities ?? FALLBACK_CAPABILITIES;
}

/** A view with a capability condition shows before the providers arrive, or when a listed account offers it. */
export function viewShown(capability: CapabilityText | undefined, providers: ProviderInfo[], accounts: Account[]): boolean {
  if (capability === undefined || providers.length === 0) return true;
  return accounts.some((a) => providers.some((p) => p.kind === a.provider && p.capabilities.includes(capability)));
}

export function idsForCapability(capability: CapabilityText, providers: ProviderInfo[], accounts: Account[], picked: string[]): string[] {
  return providers
    .filter((p) => p.capabilities.includes(capability))
    .flatMap((p) => pickedOf(p.kind, accounts, picked));
}
