#include "core/detail/attributes.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/detail/output.hpp"
#include "vekDialog.h"

namespace vek::detail {

namespace {

constexpr const char *kAccessAcl = "system.posix_acl_access";

// A file system without extended attributes, or without ACLs: there is nothing to copy.
bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The value of attribute `name` of the file at `path` (not followed if a link) in *value; false
// with errno when it cannot be read (ENODATA when there is none, EACCES when the process may not
// read the file's user.* attributes).
bool attributeOf(const char *path, const char *name, std::vector<char> *value) {
    for (;;) {
        const ssize_t size = lgetxattr(path, name, nullptr, 0);
        if (size < 0) return false;
        value->resize(static_cast<std::size_t>(size) + 1);
        const ssize_t got = lgetxattr(path, name, value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false; // grown meanwhile: asked again
    }
}

// The names of the attributes of the file at `path`, each ended by a NUL, in *names; false with
// errno when the list cannot be read (E2BIG: longer than the system lists).
bool attributeNames(const char *path, std::vector<char> *names) {
    for (;;) {
        const ssize_t size = llistxattr(path, nullptr, 0);
        if (size < 0) return false;
        names->resize(static_cast<std::size_t>(size) + 1);
        const ssize_t got = llistxattr(path, names->data(), names->size());
        if (got >= 0) {
            names->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

} // namespace

Losses takeOver(int fd, const char *path, const struct stat &old) {
    Losses lost;
    // The owner first: a change of owner clears the set-id bits, which the mode below gives back.
    // The group is given where the process is in it (or may give any); otherwise the file keeps the
    // group it was made with, and the mode below opens it to its owner only. The owner is given only
    // where the process may give any (or it is the process's own); otherwise the file is the
    // writer's, and the mode below keeps the old owner to what it had.
    int ownerError = 0;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        ownerError = errno;
        const int groupError = fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 ? errno : 0;
        struct stat made{};
        const bool seen = fstat(fd, &made) == 0;
        if (seen && made.st_uid == old.st_uid) ownerError = 0;
        if (groupError != 0 && (!seen || made.st_gid != old.st_gid)) {
            lost.groupError_ = groupError;
            lost.group_ = old.st_gid;
        }
    }
    std::vector<char> names, value;
    if (!attributeNames(path, &names)) {
        if (!unsupported(errno)) lost.listError_ = errno;
        names.clear();
    }
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char *name = names.data() + at;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        if (attributeOf(path, name, &value) && fsetxattr(fd, name, value.data(), value.size(), 0) == 0) {
            continue;
        }
        if (errno == ENODATA) continue; // removed meanwhile
        const char *reason = systemReason(errno);
        if (!lost.attributes_.empty()) lost.attributes_ += ", ";
        lost.attributes_ += std::string(name) + " (" + reason + ")";
    }
    // The access ACL, or none: the temporary may have taken one from its folder's default ACL.
    if (attributeOf(path, kAccessAcl, &value)) {
        if (fsetxattr(fd, kAccessAcl, value.data(), value.size(), 0) != 0) {
            lost.aclError_ = errno;
            lost.aclStep_ = Losses::AclStep::kSet;
        }
    } else if (errno == ENODATA || unsupported(errno)) {
        if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && !unsupported(errno)) {
            lost.aclError_ = errno;
            lost.aclStep_ = Losses::AclStep::kRemove;
        }
    } else {
        lost.aclError_ = errno;
        lost.aclStep_ = Losses::AclStep::kRead;
    }
    // With an ACL the group bits are its mask, which the old file's bits give again. Where the
    // group or the ACL could not be given, the owner's bits alone: an ACL left from the folder
    // then grants nothing, the group the file has instead gets nothing, and none of the old
    // file's exclusions is lost.
    const bool ownerOnly = lost.groupError_ != 0 || lost.aclError_ != 0;
    mode_t mode = ownerOnly ? old.st_mode & 0700 : old.st_mode & 07777;
    // Where the owner could not be given, the old owner is matched by the group's bits (an ACL's
    // mask, which bounds its named entries too) when its process holds the file's group and by the
    // others' bits when it does not, and which groups its processes hold is theirs to say: both
    // keep only what the old owner's bits gave it. The set-user-id bit goes, as it would now lend
    // the writer's identity. The writer's own bits are left alone: an owner may change them at
    // will.
    const mode_t wanted = mode;
    if (!ownerOnly && ownerError != 0) {
        const mode_t had = (old.st_mode >> 6) & 07;
        mode &= ~(S_ISUID | ((~had & 07) << 3) | (~had & 07));
    }
    if (fchmod(fd, mode) != 0) {
        lost.modeError_ = errno;
    } else if (mode != wanted) {
        lost.ownerError_ = ownerError;
        lost.owner_ = old.st_uid;
        lost.wanted_ = wanted;
        lost.given_ = mode;
    }
    return lost;
}

void Losses::warn(const char *shown, const char *function) const noexcept {
    if (listError_ != 0) {
        vekWarning("The file %s was replaced without its user.* attributes: their list could not be read (%s)",
                   function, shown, systemReason(listError_));
    }
    if (!attributes_.empty()) {
        vekWarning("The file %s was replaced without attributes that could not be copied: %s", function, shown,
                   attributes_.c_str());
    }
    if (groupError_ != 0) {
        vekWarning("The file %s was replaced open to its owner only: its group %lu could not be given (%s)",
                   function, shown, static_cast<unsigned long>(group_), systemReason(groupError_));
    }
    if (ownerError_ != 0) {
        vekWarning("The file %s was replaced with mode %04o instead of %04o: its owner %lu could not be given (%s)",
                   function, shown, static_cast<unsigned>(given_), static_cast<unsigned>(wanted_),
                   static_cast<unsigned long>(owner_), systemReason(ownerError_));
    }
    if (aclError_ != 0) {
        const char *what = aclStep_ == AclStep::kRead  ? "its access ACL could not be read"
                           : aclStep_ == AclStep::kSet ? "its access ACL could not be copied"
                                                       : "the ACL it took from its folder could not be removed";
        vekWarning("The file %s was replaced open to its owner only: %s (%s)", function, shown, what,
                   systemReason(aclError_));
    }
    if (modeError_ != 0) {
        vekWarning("The file %s was replaced without its permission bits (%s)", function, shown,
                   systemReason(modeError_));
    }
}

} // namespace vek::detail
