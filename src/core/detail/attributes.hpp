// What a replacement takes from the file it replaces: its owner and group where the process may
// give them, its user.* extended attributes, its access ACL (or none) and its permission bits. The
// replacement is open to no one the old file was closed to: an ACL that the new file took from its
// folder's default ACL is removed when the old file had none, and where the old file's group or
// its ACL cannot be given, the new file is open to its owner only (its permission bits less those
// of the group and of others, and less the set-id and sticky bits): the old bits given to another
// group (the writer's, or a set-group-id folder's) would open the file to that group's members,
// and the group's members that the old bits shut out would count as others. Where the owner
// cannot be given (the process may give a file to no other user), the file is the writer's, and
// the old owner now counts as one of its group or as one of the others: the group's and the
// others' bits are narrowed to what the old owner's bits gave, and the set-user-id bit goes; the
// commit warns of a mode so changed. Other attributes
// (security labels, trusted.*, file capabilities) are the system's to give a new file, or need
// privileges a copy should not lend.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vek::detail {

// What the temporary could not take from the file it replaces, which its commit warns of.
class Losses {
  public:
    bool empty() const noexcept {
        return attributes_.empty() && listError_ == 0 && groupError_ == 0 && ownerError_ == 0 && aclError_ == 0 &&
               modeError_ == 0;
    }
    // Warns under `function`, naming the file `shown`, of what it was replaced without.
    void warn(const char *shown, const char *function) const noexcept;

  private:
    friend Losses takeOver(int fd, const char *path, const struct stat &old);

    // Which step of the access ACL failed.
    enum class AclStep { kRead, kSet, kRemove };

    std::string attributes_; // the user.* attributes not copied: "user.a (reason), user.b (reason)"
    int listError_ = 0;      // why the list of attributes could not be read
    int groupError_ = 0;     // why the old file's group could not be given (the file is its owner's only)
    gid_t group_ = 0;        // that group
    int ownerError_ = 0;     // why the old file's owner could not be given, where its mode was narrowed
    uid_t owner_ = 0;        // that owner
    mode_t wanted_ = 0;      // the old file's mode
    mode_t given_ = 0;       // the narrowed mode the file has instead
    int aclError_ = 0;       // why the access ACL could not be given (the file is its owner's only)
    AclStep aclStep_ = AclStep::kRead;
    int modeError_ = 0; // why the permission bits could not be given
};

// Gives the temporary `fd` what the file at `path` (not followed if a link; `old` its lstat) has
// (see above). An attribute that cannot be read or set is left out and the others copied all the
// same; the access ACL is read by its name, whatever the list of attributes gives. May throw
// std::bad_alloc.
Losses takeOver(int fd, const char *path, const struct stat &old);

} // namespace vek::detail
