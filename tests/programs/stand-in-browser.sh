#!/bin/sh
# The person's web browser in real-window runs of the development stack:
# opened by the system's own opener (xdg-open) on an address of the stand-in
# authentication service, it loads the sign-in page, presses its Approve
# button as the person would and follows where the service sends it back
# (the desktop's loopback listener). It trusts the stand-in services only by
# their development certificate, beside the home the stack gives its
# programs. Each address it was opened on, and the last status it got back,
# goes into $HOME/stand-in-browser.log. Like a
# browser, it has opened the page whatever the page holds: it ends well when
# it cannot load or act on one (the opener takes a failure for a browser that
# could not start).
set -u
address="$1"
certificate="$HOME/../stand-in-services/development-certificate.pem"
log="$HOME/stand-in-browser.log"
echo "opened:$address" >>"$log"
origin=$(printf '%s' "$address" | sed -n 's#^\(https://[^/]*\)/.*#\1#p')
page=$(curl --silent --show-error --fail --cacert "$certificate" -- "$address") || {
  echo "page-failed" >>"$log"
  exit 0
}
approval=$(printf '%s' "$page" | sed -n 's/.*name="approval" value="\([A-Za-z0-9_-]*\)".*/\1/p')
if [ -z "$origin" ] || [ -z "$approval" ]; then
  echo "no-approve-button" >>"$log"
  exit 0
fi
# The form posts, the service answers "see other" at the desktop's loopback
# address, and a browser follows that with a plain GET.
status=$(curl --silent --show-error --location --cacert "$certificate" --output /dev/null --write-out '%{http_code}' \
  --data "approval=$approval" -- "$origin/api/desktop/authorize/approve")
echo "returned:$status" >>"$log"
