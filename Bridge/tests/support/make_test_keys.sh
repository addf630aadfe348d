#!/bin/sh
# The DDS Security keys of the tests, made once per test run (ctest fixture test_keys):
# a robot's keystore with its participants installed for shared memory and for UDP on
# loopback, a controller added to it later, a keystore of another robot (another CA),
# and broken copies of the bridge's keys.
#
#   make_test_keys.sh MAKE_KEYS OUT
set -eu
make_keys=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
"$make_keys" "$out/robot" >/dev/null
"$make_keys" "$out/stranger" >/dev/null
# The tests' controller joins the keystore after the others, as a robot's next program does.
"$make_keys" "$out/robot" controller planner >/dev/null
for bus in shm loopback; do
  for who in bridge monitor; do
    "$make_keys" --bus "$bus" --install "$out/robot/$who" "$out/$bus/$who" >/dev/null
  done
  "$make_keys" --bus "$bus" --install "$out/robot/planner" "$out/$bus/controller" >/dev/null
  "$make_keys" --bus "$bus" --install "$out/stranger/controller" "$out/$bus/stranger" >/dev/null
done

broken() {
  "$make_keys" --bus shm --install "$out/robot/bridge" "$out/broken/$1" >/dev/null
}
broken missing_key
rm "$out/broken/missing_key/key.pem"
broken tampered_permissions
# The signed text says the bridge may now also write requests.
sed -i 's#<publish><topics>#<publish><topics><topic>*/request</topic>#' "$out/broken/tampered_permissions/permissions.p7s"
grep -q '<topic>\*/request</topic><topic>\*/response' "$out/broken/tampered_permissions/permissions.p7s"
# Private keys others could take: readable by them, or in a folder they may write.
broken readable_key
chmod 0644 "$out/broken/readable_key/key.pem"
broken writable_folder
chmod 0777 "$out/broken/writable_folder"
# The bridge's permissions as they were before it published its status: requests and
# responses only, signed by the robot's permissions CA.
"$make_keys" --bus shm --install "$out/robot/bridge" "$out/shm/pre_status_bridge" >/dev/null
sed 's#<topic>\*bridge_status</topic>##' "$out/robot/bridge/permissions.xml" >"$out/shm/pre_status_bridge/permissions.xml"
if grep -q bridge_status "$out/shm/pre_status_bridge/permissions.xml"; then exit 1; fi
openssl smime -sign -in "$out/shm/pre_status_bridge/permissions.xml" -text -out "$out/shm/pre_status_bridge/permissions.p7s" \
  -signer "$out/robot/ca/permissions_ca.pem" -inkey "$out/robot/ca/permissions_ca.key"
# A certificate of the robot's identity CA for the bridge's key that expired in 2020
# (openssl ca: "openssl x509" sets past dates only from OpenSSL 3.4 on).
broken expired
ca=$out/robot/ca
scratch=$out/broken/expired_ca
mkdir -p "$scratch"
: >"$scratch/index.txt"
echo 01 >"$scratch/serial"
cat >"$scratch/ca.cnf" <<CNF
[ca]
default_ca = expired
[expired]
database = $scratch/index.txt
new_certs_dir = $scratch
serial = $scratch/serial
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
openssl req -new -key "$out/broken/expired/key.pem" -subj /CN=bridge -out "$scratch/bridge.csr"
openssl ca -batch -notext -config "$scratch/ca.cnf" -cert "$ca/identity_ca.pem" -keyfile "$ca/identity_ca.key" \
  -startdate 20200101000000Z -enddate 20200102000000Z -in "$scratch/bridge.csr" -out "$out/broken/expired/cert.pem" 2>/dev/null
echo "test keys: $out"
