"""What botocore makes of a profile of the shared files: its region, where its credentials come
from and the roles assumed on the way, in the one-line form the C++ test builds for its own
answer. Nothing is sent anywhere: role and SSO credentials are only set up, never fetched.

Usage: botocore_profiles.py CASES.json   (a list of {name, profile, config, credentials, env})
Prints a JSON object from case name to that line.
"""
import json
import os
import sys

import botocore.credentials as bc
import botocore.session

# The providers that read the shared files or the environment; the rest would probe the network.
FILE_METHODS = {'env', 'assume-role', 'assume-role-with-web-identity', 'sso',
                'shared-credentials-file', 'custom-process', 'config-file'}

roles = []
_fetcher_init = bc.AssumeRoleCredentialFetcher.__init__


def _record_role(self, client_creator, source_credentials, role_arn, *args, **kwargs):
    # Inner roles are set up before the roles that use them.
    roles.append((role_arn, getattr(source_credentials, 'method', None)))
    _fetcher_init(self, client_creator, source_credentials, role_arn, *args, **kwargs)


bc.AssumeRoleCredentialFetcher.__init__ = _record_role


def describe(case):
    for k in [k for k in os.environ if k.startswith('AWS_')]:
        del os.environ[k]
    os.environ.update(case.get('env', {}))
    os.environ['AWS_CONFIG_FILE'] = case['config']
    os.environ['AWS_SHARED_CREDENTIALS_FILE'] = case['credentials']
    session = botocore.session.Session(profile=case['profile'])
    try:
        region = session.get_config_variable('region')
        region = 'none' if region is None else region.replace('\n', '\\n')
    except Exception:
        region = 'error'
    del roles[:]
    try:
        resolver = bc.create_credential_resolver(session)
        resolver.providers = [p for p in resolver.providers if p.METHOD in FILE_METHODS]
        creds = resolver.load_credentials()
        if creds is None:
            source = 'error'
        elif roles:
            source = roles[0][1]
        else:
            source = creds.method
    except Exception:
        source = 'error'
    line = f'region: {region}; source: {source}'
    if roles and source != 'error':
        line += '; roles: ' + ' > '.join(arn for arn, _ in roles)
    return line


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    print(json.dumps({c['name']: describe(c) for c in cases}))


main()
