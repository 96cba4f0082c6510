# bash completion for nevik
_nevik() {
  local cur prev sub i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local subcommands="check test release explain new help"
  sub=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      check|test|release|explain|new|help) sub=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --project|--output|--html)
      COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --executable|--junit)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  local options
  case $sub in
    "") options="--help --version"
        if [[ $cur != -* ]]; then COMPREPLY=($(compgen -W "$subcommands" -- "$cur")); return; fi ;;
    check) options="--project --help" ;;
    test) options="--project --executable --lenient --json --junit --no-build --html --timeout --jobs --fail-fast --last-failed --shard --watch --help" ;;
    release) options="--output --project --executable --lenient --json --junit --no-build --html --timeout --help" ;;
    explain) options="--project --json --help"
             if [[ $cur != -* ]]; then COMPREPLY=($(compgen -f -- "$cur")); return; fi ;;
    new) options="--lang --network --help"
         if [[ $prev == --lang ]]; then COMPREPLY=($(compgen -W "c cpp rust" -- "$cur")); return; fi
         if [[ $cur != -* ]]; then COMPREPLY=($(compgen -d -- "$cur")); return; fi ;;
    help) COMPREPLY=($(compgen -W "check test release explain new" -- "$cur")); return ;;
  esac
  if [[ $sub == test && $cur != -* ]]; then
    # Fixture ids from the nearest descriptor, when python3 is there to read it.
    local dir=$PWD
    while [[ $dir != / && ! -f $dir/orvane.connector.json ]]; do dir=$(dirname "$dir"); done
    if [[ -f $dir/orvane.connector.json ]] && command -v python3 >/dev/null; then
      local ids
      ids=$(python3 -c 'import json,sys
for s in json.load(open(sys.argv[1])).get("scenarios", []): print(s.get("id", ""))' \
        "$dir/orvane.connector.json" 2>/dev/null)
      COMPREPLY=($(compgen -W "$ids" -- "$cur"))
      return
    fi
  fi
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _nevik nevik
