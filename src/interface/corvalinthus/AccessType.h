// Which side of a reader/writer state-bucket lock the slice container takes
// for one event. An operator chooses it in Operator::stateAccess through
// StateAccess::setAccessType; bucket locks of other kinds ignore it. The
// values are part of the plug-in binary interface.
#ifndef CORVALINTHUS_ACCESSTYPE_H_
#define CORVALINTHUS_ACCESSTYPE_H_

namespace corvalinthus {

enum AccessType {
  WRITELOCK = 0,  // exclusive: the event may change the bucket's state
  READLOCK = 1,   // shared: the event only reads the bucket's state
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_ACCESSTYPE_H_
