#!/usr/bin/env bash
# Makes a signed upgrade package for the demo: a throwaway GnuPG key, an rpm database in
# <dir>/home that trusts only that key (the agent checks the package with HOME=<dir>/home), and
# Morvane-Zirovize 37.0.0 for this host's architecture, built and signed in <dir>. Prints the
# package's path. Nothing outside <dir> is touched.
set -euo pipefail
dir=$(realpath "$1")
home="$dir/home" gnupg="$dir/gnupg" top="$dir/rpmbuild"
mkdir -p "$home" "$top"
install -d -m 0700 "$gnupg"
printf '%%_dbpath %s\n%%_topdir %s\n' "$dir/rpmdb" "$top" > "$home/.rpmmacros"
export HOME="$home" GNUPGHOME="$gnupg"
user="Morvane Demo Upgrade <demo@upgrade.invalid>"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key "$user" rsa2048 sign never 2>/dev/null
gpg --batch --armor --export "$user" > "$dir/demo-key.asc"
rpm --import "$dir/demo-key.asc"
cat > "$dir/demo.spec" <<SPEC
Name: Morvane-Zirovize
Version: 37.0.0
Release: 1
Summary: Demo upgrade
License: none
BuildArch: $(uname -m)
%description
A demo upgrade package.
%install
mkdir -p %{buildroot}/opt/morvane/bin
echo 37.0.0 > %{buildroot}/opt/morvane/bin/VERSION
%files
/opt/morvane/bin/VERSION
SPEC
rpmbuild --quiet -bb --define "debug_package %{nil}" --define "__os_install_post %{nil}" "$dir/demo.spec" >/dev/null
package=$(find "$top/RPMS" -name '*.rpm' | head -1)
rpmsign --define "__gpg /usr/bin/gpg" --define "_gpg_name $user" --addsign "$package" >/dev/null 2> >(grep -v GPG_TTY >&2)
gpgconf --kill gpg-agent 2>/dev/null || true
echo "$package"
