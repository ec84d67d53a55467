"""The endpoint botocore sends an operation of a service to in a region, without sending it.

Usage: botocore_endpoints.py CASES.json   (a list of {service, region})
Prints a JSON object from "service region" to "https://host".
"""
import json
import os
import sys
from urllib.parse import urlsplit

import botocore.session

# One operation each, with the arguments it needs to pass validation.
OPERATIONS = {
    'secretsmanager': ('list_secrets', {}),
    'ssm': ('describe_parameters', {}),
    'resource-explorer-2': ('list_indexes', {}),
    'config': ('describe_configuration_aggregators', {}),
    'sts': ('get_caller_identity', {}),
    'sso': ('get_role_credentials', {'roleName': 'r', 'accountId': '1', 'accessToken': 't'}),
    'sso-oidc': ('create_token', {'clientId': 'a', 'clientSecret': 'b', 'grantType': 'refresh_token'}),
}


class Stop(Exception):
    pass


def endpoint(session, service, region):
    client = session.create_client(service, region_name=region, aws_access_key_id='a', aws_secret_access_key='b')
    seen = {}

    def catch(request, **kwargs):
        parts = urlsplit(request.url)
        seen['url'] = f'{parts.scheme}://{parts.netloc}'
        raise Stop()

    client.meta.events.register('before-send', catch)
    op, args = OPERATIONS[service]
    try:
        getattr(client, op)(**args)
    except Stop:
        pass
    return seen.get('url', 'none')


def main():
    for k in [k for k in os.environ if k.startswith('AWS_')]:
        del os.environ[k]
    # The SDKs' default now: STS answers in every region under its own name.
    os.environ['AWS_STS_REGIONAL_ENDPOINTS'] = 'regional'
    os.environ['AWS_CONFIG_FILE'] = os.devnull
    os.environ['AWS_SHARED_CREDENTIALS_FILE'] = os.devnull
    session = botocore.session.get_session()
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    print(json.dumps({f"{c['service']} {c['region']}": endpoint(session, c['service'], c['region']) for c in cases}))


main()
