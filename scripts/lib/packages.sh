# Shared by the install scripts: installs the Debian packages given that are
# not installed yet, without recommends.
#   install_missing WHO strict|lenient PACKAGE...
# strict: a failure stops the caller (set -e); lenient: it is reported on
# standard error as "WHO: ..." and the caller goes on (the tests that need
# the package then skip).
install_missing() {
  local who=$1 mode=$2
  shift 2
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]} == 0)) && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  if [[ "$mode" == strict ]]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    return
  fi
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq; then
    echo "$who: apt-get update failed; the tests that need ${missing[*]} will skip" >&2
    return 0
  fi
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "$who: could not install ${missing[*]}; the tests that need them will skip" >&2
  fi
  return 0
}
