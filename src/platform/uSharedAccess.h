#pragma once
#include <string>

// Two accounts share one installation: the service (root or a service account) and the operator.
// The system group "quillmark" lets them share the data folder and the machine key: its members
// read the key, and every file we create in the data folder is 0660 in that group.

// The group's name ("quillmark"). Tests may replace it inside their own process.
std::string GetSharedGroupName();
void SetSharedGroupNameForTesting(const std::string& name); // "" restores "quillmark"

// The group's id; false when the group does not exist on this machine.
bool LookupSharedGroup(unsigned& gid);
// Whether this process holds the group (effective or supplementary group).
bool ProcessHasGroup(unsigned gid);

// Gives a file we just created (or own) its shared form: group "quillmark" and 0660 when the
// group exists, else fallbackMode; set explicitly, whatever the umask. Failures are ignored:
// the file stays usable for its creator.
void ApplySharedFileMode(int fd, unsigned fallbackMode);

// A data folder this process has just created: group "quillmark", setgid (so files made in it
// by any member inherit the group) and 02770, when the group exists; else left as created.
void ApplySharedFolderMode(const std::string& dir);

// True when an account other than this one may write the folder (group- or world-writable, or
// owned by someone else): data sealed there must be readable by every account of the group.
bool IsFolderSharedWithOthers(const std::string& dir);

// Who may own a file of the data folder that this process opens and trusts: this process's
// account, root, or a member of the group "quillmark" when the file belongs to that group (the
// operators and the service share the folder, so each opens files the others made). A file of
// any other account can only be there through a trick (a hard link, a chown by root) and is
// refused.
bool IsExpectedDataFileOwner(unsigned uid, unsigned gid);

// "root:quillmark 0640" of a path, for messages; the folder's owner when the path cannot be
// looked at; "" when neither can.
std::string DescribeOwner(const std::string& path);

// The login name of this process's effective user ("uid N" when it has none).
std::string CurrentUserName();
