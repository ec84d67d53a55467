// Turning failed calls into one line of text and into problem cards.
import type { ProviderKey } from './types';

export interface Problem {
  provider?: ProviderKey;
  kind: string;
  title: string;
  hint?: string;
  detail: string;
}

export function providerLabel(provider: string): string {
  switch (provider) {
    case 'azure': return 'Azure';
    case 'aws': return 'AWS';
    case 'gcp': return 'Google Cloud';
    default: return provider;
  }
}

interface ErrorParts {
  kind?: string;
  message?: string;
}

// A rejection is either the command's {kind, message} object or a plain text from the shell.
function parts(err: unknown): ErrorParts {
  if (typeof err === 'object' && err !== null) {
    const o = err as Record<string, unknown>;
    return {
      kind: typeof o.kind === 'string' ? o.kind : undefined,
      message: typeof o.message === 'string' ? o.message : undefined,
    };
  }
  return {};
}

/** Any rejection as text. */
export function rejectionText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  const { message } = parts(err);
  if (message !== undefined) return message;
  if (err === undefined) return 'undefined';
  try {
    const text = JSON.stringify(err);
    return text === undefined ? String(err) : text;
  } catch {
    return String(err);
  }
}

const AWS_READ_HINT =
  'Reading needs resource-explorer-2:ListResources (or config:SelectResourceConfig), ' +
  'secretsmanager:ListSecrets / GetSecretValue and ssm:DescribeParameters / GetParameter';
const COST_HINT = 'Reading costs needs the Cost Management Reader (or Reader) role on the subscription';
const LOGS_HINT = 'Reading logs needs the Log Analytics Reader (or Reader) role on the workspace or component';
const ACTION_HINT = 'This action needs a role that can change the resource, such as Contributor';
const SECRETS_HINT = 'Reading secrets needs the Key Vault Secrets User role or an access policy';
const AZ_LOGIN_HINT = 'Run az login in a terminal, then retry';

const AZURE_OPERATION = /microsoft\.[a-z0-9]+\/[a-z0-9_/]+\/(action|write)/i;
// Key Vault refuses to read a disabled secret with a 403; no role would change that.
const DISABLED_SECRET = /not allowed on a disabled secret/i;

/** The message, then the hint as a sentence of its own: one period between them, whether or not
 * the service's message already ended with one. */
function withHint(message: string, hint: string): string {
  return message.replace(/\.+$/, '') + '. ' + hint;
}

/** One line for a failed call, with a hint where a permission or sign-in is missing. */
export function errorText(err: unknown): string {
  const { kind, message } = parts(err);
  if (message === undefined) return rejectionText(err);
  if (kind === 'auth') {
    return message.includes('AWS profile') ? message : withHint(message, AZ_LOGIN_HINT);
  }
  if (kind === 'forbidden') {
    if (message.includes('AWS profile')) return withHint(message, AWS_READ_HINT);
    if (DISABLED_SECRET.test(message)) return message;
    if (/cost|billing|rbacaccessdenied/i.test(message)) return withHint(message, COST_HINT);
    if (/log|insufficientaccess/i.test(message)) return withHint(message, LOGS_HINT);
    if (AZURE_OPERATION.test(message)) return withHint(message, ACTION_HINT);
    return withHint(message, SECRETS_HINT);
  }
  return message;
}

function awsProfileName(message: string): string | undefined {
  const at = message.indexOf('AWS profile ');
  if (at < 0) return undefined;
  const m = /^[^:\s]+/.exec(message.slice(at + 'AWS profile '.length));
  return m ? m[0] : undefined;
}

function awsSignInHint(message: string): string | undefined {
  const at = message.indexOf('Run aws ');
  if (at < 0) return undefined;
  const end = message.indexOf('.', at);
  return end < 0 ? message.slice(at) : message.slice(at, end);
}

/** The problem card for a provider's failed call. */
export function problemFromError(provider: ProviderKey, err: unknown): Problem {
  const { kind: givenKind, message } = parts(err);
  const kind = givenKind ?? 'other';
  const text = message ?? rejectionText(err);
  const P = providerLabel(provider);
  const problem = (title: string, hint?: string, detail = text): Problem =>
    hint === undefined ? { provider, kind, title, detail } : { provider, kind, title, hint, detail };

  switch (kind) {
    case 'network':
      return problem(
        `Can't reach ${P}`,
        /certificate|unknownissuer|tls/i.test(text)
          ? 'The secure connection was refused. A company proxy or antivirus that inspects HTTPS needs its root certificate in the system store'
          : 'Check the network, VPN or proxy, then retry',
      );
    case 'auth': {
      if (/not installed|not on path/i.test(text)) {
        return problem('Azure CLI not found', 'Install the Azure CLI, run az login, then retry');
      }
      if (provider === 'aws') {
        const name = awsProfileName(text);
        return problem(name ? `Signed out of AWS profile ${name}` : 'Signed out of AWS', awsSignInHint(text));
      }
      return problem(`Signed out of ${P}`, 'Run az login in a terminal, then retry');
    }
    case 'forbidden':
      return problem(`Missing permission in ${P}`, undefined, errorText(err));
    case 'request':
      return problem(`${P} answered with an error`);
    default:
      return problem(`${P} could not load`);
  }
}

/** Keeps the first of the problems that share provider, kind and detail; order is kept. */
export function dedupeProblems(problems: Problem[]): Problem[] {
  const seen = new Set<string>();
  return problems.filter((p) => {
    const key = `${p.provider ?? ''}|${p.kind}|${p.detail}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}
