# The pieces an installer needs: folders, file steps, dialogs, the uninstall entry, menu
# shortcuts and the running copies of a program.
target_sources(os PRIVATE
  src/linux/copies.cpp
  src/linux/dialogs.cpp
  src/linux/file_steps.cpp
  src/linux/folders.cpp
  src/linux/shortcuts.cpp
  src/linux/uninstall_store.cpp
)

target_sources(os_fakes PRIVATE fakes/src/install_fakes.cpp)
