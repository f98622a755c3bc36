#pragma once
// The Thrift binary protocol with every element count bounded by the bytes
// left to read. The stock protocol counts an element of a struct type as zero
// bytes, and its products can overflow, so a damaged count of a list of
// structs makes room for billions of elements before any of them is read.
// Here every element takes at least one byte (an empty struct is its stop
// byte), and a count beyond what remains fails at once with
// TTransportException END_OF_FILE, like any other record that ends early.
//
// The transport must know how much is left (its remaining message size), as
// the reply transport and the stored-note reader do.

#include <thrift/protocol/TBinaryProtocol.h>

#include <algorithm>
#include <cstdint>

namespace tessarch {

template <class Transport>
class BoundedBinaryProtocol : public apache::thrift::protocol::TBinaryProtocolT<Transport> {
  using Base = apache::thrift::protocol::TBinaryProtocolT<Transport>;

 public:
  using Base::Base;

  void checkReadBytesAvailable(apache::thrift::protocol::TSet& set) override {
    check(set.size_, this->getMinSerializedSize(set.elemType_));
  }
  void checkReadBytesAvailable(apache::thrift::protocol::TList& list) override {
    check(list.size_, this->getMinSerializedSize(list.elemType_));
  }
  void checkReadBytesAvailable(apache::thrift::protocol::TMap& map) override {
    check(map.size_, std::int64_t{this->getMinSerializedSize(map.keyType_)} +
                         this->getMinSerializedSize(map.valueType_));
  }

 private:
  void check(std::int64_t count, std::int64_t element_size) {
    // A negative count is refused by the protocol itself.
    const std::int64_t bytes =
        std::max<std::int64_t>(count, 0) * std::max<std::int64_t>(element_size, 1);
    this->trans_->checkReadBytesAvailable(static_cast<long>(bytes));
  }
};

}  // namespace tessarch
