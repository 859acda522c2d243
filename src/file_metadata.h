// What the old CSV was, given to the new file that replaces it.
//
// The new file is made with mode 0666, which the umask and a default ACL of
// the directory cut as for any new file; it is then given the old CSV's
// owner and group (as far as this user may set them), its extended
// attributes (ACLs included, and an access ACL it inherited but the old one
// lacks removed) and, last, its mode, which a change of owner or ACL may
// have cut. A security label the policy does not let this user set stays
// the one the kernel gave.

#ifndef TRCVERT_FILE_METADATA_H_
#define TRCVERT_FILE_METADATA_H_

#include <sys/stat.h>

// Gives the file open on `fd` the owner, group, attributes and mode of the
// old CSV `name` in `dir_fd`, whose status is `old`. Its attributes are read
// through `old_fd` where the old CSV could be opened (else -1). False with
// errno set.
bool keep_what_the_old_csv_was(int fd, const struct stat& old, int dir_fd,
                               const char* name, int old_fd);

#endif  // TRCVERT_FILE_METADATA_H_
