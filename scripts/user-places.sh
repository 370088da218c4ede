# shellcheck shell=bash disable=SC2034  # the scripts that source this use them
# The places in the user's home that install.sh fills and uninstall.sh empties
# (both source this, and so does session-entries.sh), named once so that the
# two always agree. XDG_DATA_HOME and XDG_CONFIG_HOME count when they are
# absolute, as the XDG base directory rules say; otherwise the folders under
# HOME.
data_home=${XDG_DATA_HOME:-}
[[ $data_home == /* ]] || data_home="$HOME/.local/share"
config_home=${XDG_CONFIG_HOME:-}
[[ $config_home == /* ]] || config_home="$HOME/.config"

# The layer's programs of the session: winstart, and windir for uninstall.sh.
session_bin=$data_home/lumarkin/bin
# Runs winstart at login.
autostart_entry=$config_home/autostart/lumarkin-winstart.desktop
# The configuration program in the desktop's menu, and its icon.
desktop_entry=$data_home/applications/lumarkin-queldar.desktop
desktop_icon=$data_home/icons/hicolor/scalable/apps/lumarkin-queldar.svg
# The history of the configuration program's file dialogs (Qt keeps it in
# its own settings file): made by the program when the install found none.
dialog_history=$config_home/QtProject.conf
# The session entry that systemd's user manager reads at login.
environment_file=$config_home/environment.d/99-lumarkin.conf
# In the Windows directory: what install.sh made there and elsewhere that was
# not there before (folders, WIN.INI and its lock), one "folder PATH" or
# "file PATH" a line, so that uninstall.sh takes away that and no more.
install_record_name=INSTALL.LST
