#!/usr/bin/env python3
"""Makes the updater's signature fixtures with the minisign tool itself: a key pair without a
password, a small payload, its pre-hashed and legacy signatures, and the configuration's form of
the public key (base64 of the key file's text) and the feed's form of each signature (base64 of
the signature file's text). Run from the project root; writes tests/data/updates/."""
import base64
import os
import subprocess
import tempfile

out = os.path.join('tests', 'data', 'updates')
os.makedirs(out, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    pk, sk = os.path.join(tmp, 'key.pub'), os.path.join(tmp, 'key.sec')
    subprocess.run(['minisign', '-G', '-W', '-p', pk, '-s', sk], check=True, capture_output=True)
    payload = os.path.join(out, 'payload.bin')
    with open(payload, 'wb') as f:
        f.write(bytes(range(256)) * 4)
    for name, legacy in (('prehashed', False), ('legacy', True)):
        sig = os.path.join(tmp, name + '.minisig')
        cmd = ['minisign', '-S', '-s', sk, '-m', payload, '-x', sig, '-t', 'corvane test fixture']
        if legacy:
            cmd.append('-l')
        subprocess.run(cmd, check=True, capture_output=True)
        with open(sig, 'rb') as f, open(os.path.join(out, name + '.sig.b64'), 'w') as o:
            o.write(base64.b64encode(f.read()).decode() + '\n')
    with open(pk, 'rb') as f, open(os.path.join(out, 'pubkey.b64'), 'w') as o:
        o.write(base64.b64encode(f.read()).decode() + '\n')
