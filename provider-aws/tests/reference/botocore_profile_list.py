"""The account list as botocore reads the shared files: the profile names the AWS command-line
tool lists, each with its sign-in kind, the region a session of the profile reads (the credentials
file's over the config file's) and the SSO account of its config-file section, in the one-line
form the C++ test builds for its own list. The kind and the ordering rules are the
list's own ("default" first; SSO, then a login session, then access keys); the reading is
botocore's. Nothing is sent anywhere.

Usage: botocore_profile_list.py CASES.json   (a list of {name, config, credentials})
Prints a JSON object from case name to the list's lines, or to "refused: config" or
"refused: credentials" when botocore cannot read that file.
"""
import json
import os
import sys

import botocore.configloader as configloader
import botocore.session


def kind(config, credentials):
    if 'sso_session' in config or 'sso_start_url' in config:
        return 'sso'
    if 'login_session' in config:
        return 'login'
    if 'aws_access_key_id' in credentials or 'aws_access_key_id' in config:
        return 'keys'
    return 'other'


def plain(value):
    # A sub-section is a dict; an empty value counts as absent.
    return value if isinstance(value, str) and value else 'none'


def describe(case):
    for k in [k for k in os.environ if k.startswith('AWS_')]:
        del os.environ[k]
    os.environ['AWS_CONFIG_FILE'] = case['config']
    os.environ['AWS_SHARED_CREDENTIALS_FILE'] = case['credentials']
    try:
        config = configloader.load_config(case['config'])['profiles']
    except Exception:
        return 'refused: config'
    try:
        credentials = configloader.raw_config_parse(case['credentials'])
    except Exception:
        return 'refused: credentials'
    names = botocore.session.Session().available_profiles
    if 'default' in names:
        names.remove('default')
        names.insert(0, 'default')
    lines = []
    for name in names:
        cfg = config.get(name, {})
        cred = credentials.get(name, {})
        region = plain(botocore.session.Session(profile=name).get_config_variable('region')).replace('\n', '\\n')
        lines.append(f'{name}: {kind(cfg, cred)}, region {region}, account {plain(cfg.get("sso_account_id"))}')
    return lines


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    print(json.dumps({c['name']: describe(c) for c in cases}))


main()
