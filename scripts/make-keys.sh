#!/usr/bin/env bash
# Creates and hands out the DDS Security keys of one robot, with openssl only.
#
#   make-keys.sh [--days N] [--bus B] KEYSTORE
#       The robot's keystore: an identity CA and a permissions CA (KEYSTORE/ca), the
#       signed governance, and the participants bridge, controller and monitor, each
#       in KEYSTORE/<name>. What exists already is kept.
#   make-keys.sh [--days N] [--bus B] [--renew] KEYSTORE ROLE NAME
#       One more participant NAME with the permissions of ROLE (bridge, controller or
#       monitor), signed by the keystore's CAs: nothing else changes. --renew replaces
#       an existing NAME's key, certificate and permissions (a rotation).
#   make-keys.sh [--bus B] --install FOLDER DEST [OWNER]
#       Copies a participant's folder to DEST (mode 0700, files 0600, owned by OWNER
#       when given) and writes DEST/profile.xml for that place. Into the service's
#       folder (/etc/talvex-bridge, or <prefix>/etc/talvex-bridge for an installation
#       under a prefix) it also sets "dds_security": "required" in the service's
#       bridge_config.json there, keeping its other members, comments, owner and mode,
#       and refuses, before it copies anything, a configuration it cannot read as the
#       bridge does. Run by root there without OWNER, the owner is the service's user
#       talvex-bridge; elsewhere the files stay the caller's.
#
# Options: --days N      validity of new certificates and permissions (default 365)
#          --bus B       the transport of the participant's profile.xml:
#                        loopback (default) UDP on 127.0.0.1 only, this computer only;
#                        shm    shared memory only (processes of one user);
#                        any    none set: Fast DDS' defaults or FASTDDS_BUILTIN_TRANSPORTS,
#                               or edit profile.xml (across machines).
#
# A participant's folder holds everything its program needs: identity_ca.pem,
# permissions_ca.pem, governance.p7s, cert.pem, key.pem, permissions.p7s (and the
# readable permissions.xml), and profile.xml, which secures a Fast DDS program given
# FASTDDS_DEFAULT_PROFILES_FILE=<folder>/profile.xml. Every file is private (0600).
# The CA keys in KEYSTORE/ca sign new participants: keep the keystore off the robot
# or readable by root only.
set -euo pipefail
umask 077

days=365
bus=loopback
renew=0
install=0
while (($#)); do
  case $1 in
    --days) days=${2:?--days needs a number}; shift 2 ;;
    --bus) bus=${2:?--bus needs loopback, shm or any}; shift 2 ;;
    --renew) renew=1; shift ;;
    --install) install=1; shift ;;
    -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
    -*) echo "make-keys: unknown option '$1'" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $days =~ ^[1-9][0-9]*$ ]] || { echo "make-keys: --days needs a positive number, not '$days'" >&2; exit 2; }
case $bus in loopback|shm|any) ;; *) echo "make-keys: --bus is loopback, shm or any, not '$bus'" >&2; exit 2 ;; esac

fail() { echo "make-keys: $*" >&2; exit 1; }
# The service's folder: its configuration, environment and keys. An installation writes
# its own folder into this line.
service_dir=/etc/talvex-bridge
# The DDS domains the keys are good for: every domain the bridge can be configured to.
domains='<domains><id_range><min>0</min><max>232</max></id_range></domains>'

# new_ca FILE_STEM COMMON_NAME: a self-signed CA, valid ten years.
new_ca() {
  openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"
  openssl req -x509 -new -key "$1.key" -days 3650 -subj "/CN=$2" -out "$1.pem"
}

# sign FILE CA_STEM: FILE.p7s, FILE signed by the CA (S/MIME, as DDS Security reads it).
sign() {
  openssl smime -sign -in "$1" -text -out "${1%.xml}.p7s" -signer "$2.pem" -inkey "$2.key"
}

# Date of a certificate's field (-startdate or -enddate) in the permissions' format.
cert_date() {
  date -u -d "$(openssl x509 -in "$1" -noout "$2" | cut -d= -f2)" +%Y-%m-%dT%H:%M:%S
}

# The topics each role may publish and subscribe to. The bridge reads requests and
# writes responses and its status; a controller the other way round; a monitor only
# reads. Patterns match any topic prefix.
role_rules() {
  local publish subscribe topic rules=""
  case $1 in
    bridge) publish='*/response *bridge_status'; subscribe='*/request' ;;
    controller) publish='*/request'; subscribe='*/response *bridge_status' ;;
    monitor) publish=''; subscribe='*/response *bridge_status' ;;
    *) fail "unknown role '$1' (bridge, controller or monitor)" ;;
  esac
  if [ -n "$publish" ]; then
    rules+="        <publish><topics>"
    for topic in $publish; do rules+="<topic>$topic</topic>"; done
    rules+="</topics></publish>"$'\n'
  fi
  rules+="        <subscribe><topics>"
  for topic in $subscribe; do rules+="<topic>$topic</topic>"; done
  rules+="</topics></subscribe>"
  printf '%s' "$rules"
}

write_governance() {
  cat >"$1" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!-- Only authenticated participants of this robot join; every topic is read and
     written under access control; discovery and data are encrypted. -->
<dds>
  <domain_access_rules>
    <domain_rule>
      $domains
      <allow_unauthenticated_participants>false</allow_unauthenticated_participants>
      <enable_join_access_control>true</enable_join_access_control>
      <discovery_protection_kind>ENCRYPT</discovery_protection_kind>
      <liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>
      <rtps_protection_kind>NONE</rtps_protection_kind>
      <topic_access_rules>
        <topic_rule>
          <topic_expression>*</topic_expression>
          <enable_discovery_protection>true</enable_discovery_protection>
          <enable_liveliness_protection>true</enable_liveliness_protection>
          <enable_read_access_control>true</enable_read_access_control>
          <enable_write_access_control>true</enable_write_access_control>
          <metadata_protection_kind>ENCRYPT</metadata_protection_kind>
          <data_protection_kind>ENCRYPT</data_protection_kind>
        </topic_rule>
      </topic_access_rules>
    </domain_rule>
  </domain_access_rules>
</dds>
EOF
}

# write_permissions FILE NAME ROLE CERT: the grant of NAME for the validity of CERT.
write_permissions() {
  cat >"$1" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<dds>
  <permissions>
    <grant name="$2">
      <subject_name>CN=$2</subject_name>
      <validity>
        <not_before>$(cert_date "$4" -startdate)</not_before>
        <not_after>$(cert_date "$4" -enddate)</not_after>
      </validity>
      <allow_rule>
        $domains
$(role_rules "$3")
      </allow_rule>
      <default>DENY</default>
    </grant>
  </permissions>
</dds>
EOF
}

# The transport part of a profile, as --bus chose it.
bus_descriptor() {
  case $bus in
    loopback) cat <<'EOF'
    <transport_descriptors>
      <transport_descriptor>
        <transport_id>loopback</transport_id>
        <type>UDPv4</type>
        <interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList>
      </transport_descriptor>
    </transport_descriptors>
EOF
    ;;
    shm) cat <<'EOF'
    <transport_descriptors>
      <transport_descriptor>
        <transport_id>shm</transport_id>
        <type>SHM</type>
      </transport_descriptor>
    </transport_descriptors>
EOF
    ;;
  esac
}
bus_rtps() {
  case $bus in
    loopback) cat <<'EOF'
        <!-- The bus stays on this computer: UDP on 127.0.0.1, no multicast. Across
             machines, put an address of the robot's network in the transport's
             interfaceWhiteList and in these lists, and peers in initialPeersList. -->
        <useBuiltinTransports>false</useBuiltinTransports>
        <userTransports><transport_id>loopback</transport_id></userTransports>
        <defaultUnicastLocatorList>
          <locator><udpv4><address>127.0.0.1</address></udpv4></locator>
        </defaultUnicastLocatorList>
EOF
    ;;
    shm) cat <<'EOF'
        <useBuiltinTransports>false</useBuiltinTransports>
        <userTransports><transport_id>shm</transport_id></userTransports>
EOF
    ;;
  esac
}
bus_builtin() {
  if [ "$bus" = loopback ]; then cat <<'EOF'
          <metatrafficUnicastLocatorList>
            <locator><udpv4><address>127.0.0.1</address></udpv4></locator>
          </metatrafficUnicastLocatorList>
          <initialPeersList>
            <locator><udpv4><address>127.0.0.1</address></udpv4></locator>
          </initialPeersList>
EOF
  fi
}

# write_profile FOLDER: FOLDER/profile.xml, the default participant profile that
# secures a Fast DDS program with the credentials in FOLDER, where FOLDER is now.
write_profile() {
  local dir property value
  dir=$(cd "$1" && pwd)
  local properties=""
  for pair in "dds.sec.auth.plugin=builtin.PKI-DH" \
              "dds.sec.auth.builtin.PKI-DH.identity_ca=file://$dir/identity_ca.pem" \
              "dds.sec.auth.builtin.PKI-DH.identity_certificate=file://$dir/cert.pem" \
              "dds.sec.auth.builtin.PKI-DH.private_key=file://$dir/key.pem" \
              "dds.sec.access.plugin=builtin.Access-Permissions" \
              "dds.sec.access.builtin.Access-Permissions.permissions_ca=file://$dir/permissions_ca.pem" \
              "dds.sec.access.builtin.Access-Permissions.governance=file://$dir/governance.p7s" \
              "dds.sec.access.builtin.Access-Permissions.permissions=file://$dir/permissions.p7s" \
              "dds.sec.crypto.plugin=builtin.AES-GCM-GMAC"; do
    property=${pair%%=*}
    value=${pair#*=}
    properties+="            <property><name>$property</name><value>$value</value></property>"$'\n'
  done
  cat >"$1/profile.xml" <<EOF
<?xml version="1.0" encoding="UTF-8" ?>
<!-- DDS Security for one participant of the robot (written by make-keys.sh).
     Use it with FASTDDS_DEFAULT_PROFILES_FILE=$dir/profile.xml -->
<dds xmlns="http://www.eprosima.com">
  <profiles>
$(bus_descriptor)
    <participant profile_name="secure_participant" is_default_profile="true">
      <rtps>
$(bus_rtps)
        <builtin>
$(bus_builtin)
        </builtin>
        <propertiesPolicy>
          <properties>
${properties%$'\n'}
          </properties>
        </propertiesPolicy>
      </rtps>
    </participant>
  </profiles>
</dds>
EOF
}

# new_participant NAME ROLE: KEYSTORE/NAME with a new key, certificate and permissions.
new_participant() {
  local dir=$keystore/$1
  mkdir -p "$dir"
  openssl ecparam -name prime256v1 -genkey -noout -out "$dir/key.pem"
  openssl req -new -key "$dir/key.pem" -subj "/CN=$1" -out "$dir/cert.csr"
  openssl x509 -req -in "$dir/cert.csr" -days "$days" -CA "$ca/identity_ca.pem" -CAkey "$ca/identity_ca.key" \
    -CAcreateserial -CAserial "$ca/identity_ca.srl" -out "$dir/cert.pem" 2>/dev/null
  rm -f "$dir/cert.csr"
  write_permissions "$dir/permissions.xml" "$1" "$2" "$dir/cert.pem"
  sign "$dir/permissions.xml" "$ca/permissions_ca"
  cp "$ca/identity_ca.pem" "$ca/permissions_ca.pem" "$ca/governance.p7s" "$dir/"
  write_profile "$dir"
  echo "make-keys: $1 ($2): valid from $(cert_date "$dir/cert.pem" -startdate) until $(cert_date "$dir/cert.pem" -enddate) UTC, in $dir"
}

# service_config check|set FILE: checks that FILE is the bridge's configuration as the
# bridge reads it (one JSON object; // and /* */ comments), or sets its top-level
# "dds_security" to "required" and changes nothing else of the text: the member's value
# is replaced, or the member put first. The new text goes to a new file with the old
# one's owner and mode, which then takes its place.
service_config() {
  command -v python3 >/dev/null || fail "$2: python3 is needed to set \"dds_security\" in it (apt-get install python3)"
  python3 - "$@" <<'PYTHON'
import json, os, sys, tempfile

mode, path = sys.argv[1], sys.argv[2]
member = '"dds_security": "required"'


def refuse(why):
    print("make-keys: " + path + ": " + why, file=sys.stderr)
    sys.exit(1)


class Unreadable(Exception):
    pass


try:
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        original = f.read()
except OSError as e:
    refuse("cannot be read (" + e.strerror + "): nothing installed")


def parse(text):
    """The top-level object of text and its members as (key, key start, value start, value end)."""

    def where(i):
        return "line %d" % (text.count("\n", 0, i) + 1)

    def skip(i):
        while i < len(text):
            if text[i] in " \t\r\n":
                i += 1
            elif text.startswith("//", i):
                end = text.find("\n", i)
                i = len(text) if end < 0 else end + 1
            elif text.startswith("/*", i):
                end = text.find("*/", i + 2)
                if end < 0:
                    raise Unreadable("a comment that never ends, at " + where(i))
                i = end + 2
            else:
                break
        return i

    def no_special_float(name):
        raise ValueError(name)

    scalars = json.JSONDecoder(parse_constant=no_special_float)

    def value(i):
        i = skip(i)
        if text.startswith("{", i):
            parsed, members = {}, []
            i = skip(i + 1)
            if text.startswith("}", i):
                return i + 1, parsed, members
            while True:
                if not text.startswith('"', i):
                    raise Unreadable("a member name expected at " + where(i))
                try:
                    key, after = json.decoder.scanstring(text, i + 1)
                except ValueError:
                    raise Unreadable("a member name that never ends, at " + where(i))
                colon = skip(after)
                if not text.startswith(":", colon):
                    raise Unreadable("':' expected at " + where(colon))
                start = skip(colon + 1)
                end, parsed[key], _ = value(start)
                members.append((key, i, start, end))
                i = skip(end)
                if text.startswith(",", i):
                    i = skip(i + 1)
                elif text.startswith("}", i):
                    return i + 1, parsed, members
                else:
                    raise Unreadable("',' or '}' expected at " + where(i))
        if text.startswith("[", i):
            parsed = []
            i = skip(i + 1)
            if text.startswith("]", i):
                return i + 1, parsed, []
            while True:
                end, item, _ = value(i)
                parsed.append(item)
                i = skip(end)
                if text.startswith(",", i):
                    i += 1
                elif text.startswith("]", i):
                    return i + 1, parsed, []
                else:
                    raise Unreadable("',' or ']' expected at " + where(i))
        try:
            parsed, end = scalars.raw_decode(text, i)
        except ValueError:
            raise Unreadable("a value expected at " + where(i))
        return end, parsed, []

    start = skip(0)
    end, parsed, members = value(start)
    if skip(end) != len(text):
        raise Unreadable("text after the top-level object, at " + where(skip(end)))
    if not isinstance(parsed, dict):
        raise Unreadable("the top level is not an object")
    return start, parsed, members


try:
    brace, parsed, members = parse(original)
except Unreadable as e:
    refuse("not the bridge's JSON configuration (" + str(e) + "): nothing installed; mend it (bridge --check-config "
           + path + ") and run make-keys.sh --install again")
if mode == "check":
    sys.exit(0)

ours = [m for m in members if m[0] == "dds_security"]
new = original
if ours:
    for _, _, start, end in reversed(ours):
        new = new[:start] + '"required"' + new[end:]
elif not members:
    new = original[:brace + 1] + member + original[brace + 1:]
else:
    first = members[0][1]
    line_start = original.rfind("\n", brace, first)
    if line_start < 0:
        new = original[:brace + 1] + member + ", " + original[brace + 1:]
    else:
        # On a line of its own, indented as the first member.
        indent = original[line_start + 1:first]
        new = original[:brace + 1] + "\n" + (indent if indent.strip() == "" else "  ") + member + "," + \
            original[brace + 1:]
if new == original:
    print("make-keys: " + path + " already has " + member)
    sys.exit(0)

try:
    written = parse(new)[1]
except Unreadable:
    written = None
if written != dict(parsed, dds_security="required"):
    refuse("setting " + member + " would change more than that member: left as it was; set it by hand")

real = os.path.realpath(path)
status = os.stat(real)
fd, temporary = tempfile.mkstemp(dir=os.path.dirname(real), prefix="." + os.path.basename(real) + ".")
try:
    with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
        out.write(new)
        out.flush()
        os.fchown(out.fileno(), status.st_uid, status.st_gid)
        os.fchmod(out.fileno(), status.st_mode & 0o7777)
        os.fsync(out.fileno())
    os.replace(temporary, real)
except OSError as e:
    os.unlink(temporary)
    refuse("cannot be written with its owner and mode (" + e.strerror + "): set " + member + " in it by hand")
print("make-keys: set " + member + " in " + path + ": the bridge now refuses to start without DDS Security")
PYTHON
}

if ((install)); then
  (($# == 2 || $# == 3)) || fail "--install needs FOLDER DEST [OWNER]"
  from=$1 dest=$2 owner=${3:-}
  config=
  case $(realpath -m "$dest") in
    "$service_dir" | "$service_dir"/*)
      config=$service_dir/bridge_config.json
      # The service's keys are its user's, or it could not read them (every file is 0600).
      if [ -z "$owner" ] && [ "$(id -u)" = 0 ]; then
        owner=talvex-bridge
        id "$owner" >/dev/null 2>&1 || fail "$dest is the service's: its user $owner does not exist (install the package first, or give OWNER)"
      fi
      ;;
  esac
  for f in identity_ca.pem permissions_ca.pem governance.p7s cert.pem key.pem permissions.p7s; do
    [ -r "$from/$f" ] || fail "$from/$f is missing: not a participant's folder"
  done
  if [ -n "$config" ]; then service_config check "$config"; fi
  install -d -m 0700 "$dest"
  if [ "$(cd "$from" && pwd -P)" != "$(cd "$dest" && pwd -P)" ]; then
    install -m 0600 "$from"/{identity_ca.pem,permissions_ca.pem,governance.p7s,cert.pem,key.pem,permissions.p7s} "$dest/"
  fi
  write_profile "$dest"
  chmod 0600 "$dest/profile.xml"
  if [ -n "$owner" ]; then chown -R "$owner:" "$dest"; fi
  echo "make-keys: installed $from in $dest; FASTDDS_DEFAULT_PROFILES_FILE=$(cd "$dest" && pwd)/profile.xml"
  if [ -n "$config" ]; then service_config set "$config"; fi
  exit 0
fi

# Every key, certificate and signature below is openssl's: without it nothing is written.
command -v openssl >/dev/null || fail "the openssl command is missing: install the openssl package (apt install openssl)"
(($# == 1 || $# == 3)) || fail "expected KEYSTORE, or KEYSTORE ROLE NAME (try --help)"
keystore=$1
ca=$keystore/ca
if (($# == 3)); then
  role=$2 name=$3
  role_rules "$role" >/dev/null
  [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || fail "a participant's name is letters, digits, '.', '_' and '-', not '$name'"
  [ "$name" != ca ] || fail "'ca' is the keystore's own folder"
  [ -r "$ca/identity_ca.key" ] || fail "no keystore in $keystore (create it with: make-keys.sh $keystore)"
  if [ -e "$keystore/$name" ] && ((!renew)); then
    fail "$keystore/$name exists (--renew replaces its key, certificate and permissions)"
  fi
  new_participant "$name" "$role"
  exit 0
fi

mkdir -p "$ca"
if [ ! -e "$ca/identity_ca.key" ]; then
  new_ca "$ca/identity_ca" "Robot identity CA"
  new_ca "$ca/permissions_ca" "Robot permissions CA"
  write_governance "$ca/governance.xml"
  sign "$ca/governance.xml" "$ca/permissions_ca"
  echo "make-keys: CAs valid until $(cert_date "$ca/identity_ca.pem" -enddate) UTC, in $ca"
fi
for role in bridge controller monitor; do
  [ -e "$keystore/$role" ] || new_participant "$role" "$role"
done
