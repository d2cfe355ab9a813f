#pragma once
#include <string>

// MD5 of a file's bytes as 32 lower-case hexadecimal digits, read in blocks so memory does not
// grow with the file. Throws Exception "Dosya bulunamadı: " + path when the file is missing,
// ENotRegularFile when the path names no regular file (a FIFO, a device, a socket: never
// opened for blocking reads), and EFOpenError / EReadError when it exists but cannot be opened
// or read. A stop request ends the reading (EStopRequested).
std::string ComputeFileMD5(const std::string& Path);
// The same from an open descriptor, from its first byte (pread: the descriptor's offset stays).
std::string ComputeFileMD5Fd(int Fd, const std::string& PathForMessages);
