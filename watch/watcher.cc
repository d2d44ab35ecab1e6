// Placeholder until the inotify watcher lands.
