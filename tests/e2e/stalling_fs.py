#!/usr/bin/python3
"""A read-only passthrough file system that stalls, as a share that stops answering does.

    stalling_fs.py SOURCE MOUNTPOINT SECONDS NAME...

Mirrors SOURCE at MOUNTPOINT. The first open of each NAME that is a file, and the first
listing of each NAME that is a folder, take SECONDS; every other call answers at once.
Each stalled call is logged on standard output as it begins and ends.
"""
import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class Stalling(Operations):
    def __init__(self, source, seconds, names):
        self.source = source
        self.seconds = seconds
        self.pending = set("/" + n.strip("/") for n in names)
        self.mutex = threading.Lock()

    def _real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def _stall(self, what, path):
        with self.mutex:
            if path not in self.pending:
                return
            self.pending.discard(path)
        print(f"stall {what} {path} begins", flush=True)
        time.sleep(self.seconds)
        print(f"stall {what} {path} ends", flush=True)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_size", "st_uid",
                                            "st_gid", "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        self._stall("listing", path)
        return [".", ".."] + os.listdir(self._real(path))

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        self._stall("open", path)
        return os.open(self._real(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    source, mountpoint, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    FUSE(Stalling(source, seconds, sys.argv[4:]), mountpoint, foreground=True, nothreads=False,
         allow_other=os.geteuid() == 0,
         ro=True)
