import { describe, expect, it } from 'vitest';
import { dedupeProblems, errorText, problemFromError, providerLabel, type Problem } from '../src/bridge/errors';

const AWS_AUTH = {
  kind: 'auth',
  message: 'not signed in: AWS profile dev: the SSO session has expired. Run aws sso login --profile dev, then retry',
};

describe('errorText', () => {
  const e = (kind: string, message: string) => ({ kind, message });
  it.each([
    ['aws auth stays as it is', AWS_AUTH, AWS_AUTH.message],
    ['"AWS profile" is matched case-sensitively', e('auth', 'not signed in: aws profile dev'),
      'not signed in: aws profile dev. Run az login in a terminal, then retry'],
    ['azure auth gets the az login hint', e('auth', 'not signed in: token expired'),
      'not signed in: token expired. Run az login in a terminal, then retry'],
    ['the CLI missing still gets the az login hint', e('auth', 'not signed in: Azure CLI (az) is not installed or not on PATH'),
      'not signed in: Azure CLI (az) is not installed or not on PATH. Run az login in a terminal, then retry'],
    ['aws forbidden', e('forbidden', 'permission denied: AWS profile prod: AccessDenied'),
      'permission denied: AWS profile prod: AccessDenied. Reading needs resource-explorer-2:ListResources (or config:SelectResourceConfig), secretsmanager:ListSecrets / GetSecretValue and ssm:DescribeParameters / GetParameter'],
    ['RBACAccessDenied gets the cost hint', e('forbidden', 'permission denied: RBACAccessDenied'),
      'permission denied: RBACAccessDenied. Reading costs needs the Cost Management Reader (or Reader) role on the subscription'],
    ['billing in any case gets the cost hint', e('forbidden', 'permission denied: BILLING scope'),
      'permission denied: BILLING scope. Reading costs needs the Cost Management Reader (or Reader) role on the subscription'],
    ['logs come before actions', e('forbidden', 'permission denied: log read on Microsoft.Web/sites/restart/action'),
      'permission denied: log read on Microsoft.Web/sites/restart/action. Reading logs needs the Log Analytics Reader (or Reader) role on the workspace or component'],
    ['InsufficientAccess gets the logs hint', e('forbidden', 'permission denied: InsufficientAccessError'),
      'permission denied: InsufficientAccessError. Reading logs needs the Log Analytics Reader (or Reader) role on the workspace or component'],
    ['an Azure write operation gets the action hint', e('forbidden', "permission denied: does not have authorization to perform action 'Microsoft.Web/sites/write'"),
      "permission denied: does not have authorization to perform action 'Microsoft.Web/sites/write'. This action needs a role that can change the resource, such as Contributor"],
    ['an Azure action with a deeper path', e('forbidden', 'permission denied: microsoft.compute/virtualMachines/power_off/action'),
      'permission denied: microsoft.compute/virtualMachines/power_off/action. This action needs a role that can change the resource, such as Contributor'],
    ['anything else forbidden gets the secrets hint', e('forbidden', 'permission denied: vault said no'),
      'permission denied: vault said no. Reading secrets needs the Key Vault Secrets User role or an access policy'],
    ['a Microsoft namespace without an operation is no action', e('forbidden', 'permission denied: Microsoft.KeyVault/vaults'),
      'permission denied: Microsoft.KeyVault/vaults. Reading secrets needs the Key Vault Secrets User role or an access policy'],
    ['other kinds give the message', e('network', 'connection refused'), 'connection refused'],
    ['an unknown kind gives the message', e('weird', 'x'), 'x'],
    ['a plain text rejection', 'invalid args `storeId` for command `sync_secrets`: invalid type', 'invalid args `storeId` for command `sync_secrets`: invalid type'],
    ['an Error', new Error('boom'), 'boom'],
    ['an object without a message', { kind: 'auth' }, '{"kind":"auth"}'],
  ])('%s', (_, err, want) => expect(errorText(err)).toBe(want));
});

describe('errorText joins a message that ends with a period', () => {
  const e = (kind: string, message: string) => ({ kind, message });
  const DISABLED = 'permission denied: Forbidden: Operation get is not allowed on a disabled secret.';
  it.each([
    ['a disabled secret gives the service\'s sentence without a role hint', e('forbidden', DISABLED), DISABLED],
    ['the same refusal in other letter case', e('forbidden', 'permission denied: OPERATION GET IS NOT ALLOWED ON A DISABLED SECRET.'),
      'permission denied: OPERATION GET IS NOT ALLOWED ON A DISABLED SECRET.'],
    ['az login after a period', e('auth', 'not signed in: InvalidAuthenticationToken: The access token is missing or invalid.'),
      'not signed in: InvalidAuthenticationToken: The access token is missing or invalid. Run az login in a terminal, then retry'],
    ['aws read after a period', e('forbidden', 'permission denied: AWS profile prod: User is not authorized.'),
      'permission denied: AWS profile prod: User is not authorized. Reading needs resource-explorer-2:ListResources (or config:SelectResourceConfig), secretsmanager:ListSecrets / GetSecretValue and ssm:DescribeParameters / GetParameter'],
    ['cost after a period', e('forbidden', 'permission denied: RBACAccessDenied: The client does not have authorization.'),
      'permission denied: RBACAccessDenied: The client does not have authorization. Reading costs needs the Cost Management Reader (or Reader) role on the subscription'],
    ['logs after a period', e('forbidden', 'permission denied: InsufficientAccessError: The provided credentials have insufficient access.'),
      'permission denied: InsufficientAccessError: The provided credentials have insufficient access. Reading logs needs the Log Analytics Reader (or Reader) role on the workspace or component'],
    ['action after a period', e('forbidden', "permission denied: AuthorizationFailed: no access to 'Microsoft.Compute/virtualMachines/start/action'."),
      "permission denied: AuthorizationFailed: no access to 'Microsoft.Compute/virtualMachines/start/action'. This action needs a role that can change the resource, such as Contributor"],
    ['secrets after several periods', e('forbidden', 'permission denied: Forbidden: The user does not have secrets get permission...'),
      'permission denied: Forbidden: The user does not have secrets get permission. Reading secrets needs the Key Vault Secrets User role or an access policy'],
  ])('%s', (_, err, want) => {
    const got = errorText(err);
    expect(got).toBe(want);
    expect(got).not.toMatch(/\.\./);
  });
});

describe('problemFromError', () => {
  type Row = [string, 'azure' | 'aws' | 'gcp', unknown, Omit<Problem, 'provider'>];
  const rows: Row[] = [
    ['aws profile sign-in', 'aws', AWS_AUTH, {
      kind: 'auth', title: 'Signed out of AWS profile dev', hint: 'Run aws sso login --profile dev, then retry', detail: AWS_AUTH.message }],
    ['aws sign-in with a sentence after the hint', 'aws', { kind: 'auth', message: 'not signed in: AWS profile ops no credentials. Run aws configure. Then retry' }, {
      kind: 'auth', title: 'Signed out of AWS profile ops', hint: 'Run aws configure', detail: 'not signed in: AWS profile ops no credentials. Run aws configure. Then retry' }],
    ['aws sign-in without a profile or hint', 'aws', { kind: 'auth', message: 'not signed in: no credentials' }, {
      kind: 'auth', title: 'Signed out of AWS', detail: 'not signed in: no credentials' }],
    ['azure sign-in', 'azure', { kind: 'auth', message: 'not signed in: expired' }, {
      kind: 'auth', title: 'Signed out of Azure', hint: 'Run az login in a terminal, then retry', detail: 'not signed in: expired' }],
    ['the CLI is missing', 'azure', { kind: 'auth', message: 'not signed in: Azure CLI (az) is not installed or not on PATH' }, {
      kind: 'auth', title: 'Azure CLI not found', hint: 'Install the Azure CLI, run az login, then retry', detail: 'not signed in: Azure CLI (az) is not installed or not on PATH' }],
    ['network', 'azure', { kind: 'network', message: 'connection timed out' }, {
      kind: 'network', title: "Can't reach Azure", hint: 'Check the network, VPN or proxy, then retry', detail: 'connection timed out' }],
    ['network with a certificate fault', 'aws', { kind: 'network', message: 'invalid peer certificate: UnknownIssuer' }, {
      kind: 'network', title: "Can't reach AWS",
      hint: 'The secure connection was refused. A company proxy or antivirus that inspects HTTPS needs its root certificate in the system store',
      detail: 'invalid peer certificate: UnknownIssuer' }],
    ['network with TLS in capitals', 'aws', { kind: 'network', message: 'TLS handshake failed' }, {
      kind: 'network', title: "Can't reach AWS",
      hint: 'The secure connection was refused. A company proxy or antivirus that inspects HTTPS needs its root certificate in the system store',
      detail: 'TLS handshake failed' }],
    ['forbidden carries the role hint in its detail', 'azure', { kind: 'forbidden', message: 'permission denied: vault' }, {
      kind: 'forbidden', title: 'Missing permission in Azure',
      detail: 'permission denied: vault. Reading secrets needs the Key Vault Secrets User role or an access policy' }],
    ['request', 'azure', { kind: 'request', message: 'request failed: 500' }, {
      kind: 'request', title: 'Azure answered with an error', detail: 'request failed: 500' }],
    ['cache', 'gcp', { kind: 'cache', message: 'cache error: disk I/O error' }, {
      kind: 'cache', title: 'Google Cloud could not load', detail: 'cache error: disk I/O error' }],
    ['a plain-text rejection', 'aws', 'invalid args `provider` for command `sync_stores`: unknown variant', {
      kind: 'other', title: 'AWS could not load', detail: 'invalid args `provider` for command `sync_stores`: unknown variant' }],
  ];
  it.each(rows)('%s', (_, provider, err, want) => {
    const p = problemFromError(provider, err);
    expect(p).toStrictEqual({ provider, ...want });
  });
});

describe('dedupeProblems', () => {
  const aws = problemFromError('aws', AWS_AUTH);
  const azure = problemFromError('azure', { kind: 'auth', message: AWS_AUTH.message });
  it('keeps one card for the same error from both steps of a provider', () => {
    expect(dedupeProblems([aws, problemFromError('aws', AWS_AUTH)])).toEqual([aws]);
  });
  it('keeps the same text from two providers twice, in order', () => {
    expect(dedupeProblems([azure, aws, azure])).toEqual([azure, aws]);
  });
  it('tells kinds apart', () => {
    const a = { kind: 'auth', title: 't', detail: 'd' };
    const b = { kind: 'other', title: 't', detail: 'd' };
    expect(dedupeProblems([a, b, a])).toEqual([a, b]);
  });
});

describe('providerLabel', () => {
  it.each([['azure', 'Azure'], ['aws', 'AWS'], ['gcp', 'Google Cloud']])('%s', (k, want) => expect(providerLabel(k)).toBe(want));
});
