#ifndef QUENDAL_INTERFACES_MINING_H
#define QUENDAL_INTERFACES_MINING_H

namespace interfaces {

/** Block templates and their submission for miners. */
class Mining
{
public:
    virtual ~Mining() = default;
};

} // namespace interfaces

#endif // QUENDAL_INTERFACES_MINING_H
