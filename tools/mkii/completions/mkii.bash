# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for mkii: commands, their options, and files where a file goes.
_mkii() {
  local cur prev command word
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in
      list | info | erase | program | verify | read | fuses | lock) command=$word; break ;;
    esac
  done
  case $prev in
    --device) COMPREPLY=($(compgen -W "ATmega128 ATmega16 ATmega32 ATmega644 ATmega644P ATmega2560" -- "$cur")); return ;;
    --trace | --file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --format) COMPREPLY=($(compgen -W "hex bin" -- "$cur")); return ;;
    -B | --jtag-clock | --isp-clock) COMPREPLY=($(compgen -W "250 1000 2000" -- "$cur")); return ;;
  esac
  local options
  case $command in
    "") options="--sim --usb --device --jtag-clock --isp --isp-clock --trace --json --quiet --verbose --force --help --version
                 list info erase program verify read fuses lock" ;;
    program) options="--flash --flash-only --eeprom --fuses --lock --no-erase --no-verify" ;;
    verify) options="--eeprom" ;;
    read) options="--eeprom --format" ;;
    fuses | lock) options="read write verify --file --format" ;;
  esac
  if [[ $cur == -* || $command == "" || $command == fuses || $command == lock ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  fi
  case $command in
    program | verify | read | fuses | lock) [[ $cur != -* ]] && COMPREPLY+=($(compgen -f -- "$cur")) ;;
  esac
}
complete -o filenames -F _mkii mkii
