#pragma once
#include <string>

// MD5 of a file's bytes as 32 lower-case hexadecimal digits, read in blocks so memory does not
// grow with the file. Throws Exception "Dosya bulunamadı: " + path when the file is missing, and
// EFOpenError / EReadError when it exists but cannot be opened or read (the caller treats
// those as a lock held by another program).
std::string ComputeFileMD5(const std::string& Path);
// The same for an open descriptor, read from its start with pread (its offset stays); Name is
// for messages.
std::string ComputeFdMD5(int Fd, const std::string& Name);
