// Counting connections per address under one short lock.
#include "net/address_limits.h"

#include <algorithm>

namespace vesk::server {

namespace ip = boost::asio::ip;

size_t AddressLimits::Hash::operator()(const ip::address& address) const {
  if (address.is_v4()) return std::hash<uint32_t>()(address.to_v4().to_uint());
  const auto bytes = address.to_v6().to_bytes();
  size_t hash = 1469598103934665603u;
  for (const unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211u;
  return hash;
}

namespace {

std::vector<ip::address> UnmappedAll(std::vector<ip::address> addresses) {
  for (ip::address& address : addresses) address = Unmapped(address);
  return addresses;
}

}  // namespace

AddressLimits::AddressLimits(size_t perAddress, std::vector<ip::address> exempt)
    : perAddress_(perAddress), exempt_(UnmappedAll(std::move(exempt))) {}

bool AddressLimits::Exempt(const ip::address& address) const {
  return std::find(exempt_.begin(), exempt_.end(), address) != exempt_.end();
}

bool AddressLimits::Acquire(const ip::address& address) {
  if (Exempt(Unmapped(address))) return true;
  const ip::address key = AddressKey(address);
  Hold hold(mutex_);
  size_t& open = open_[key];
  if (open >= perAddress_) {
    if (open == 0) open_.erase(key);
    return false;
  }
  ++open;
  return true;
}

void AddressLimits::Release(const ip::address& address) {
  if (Exempt(Unmapped(address))) return;
  const ip::address key = AddressKey(address);
  Hold hold(mutex_);
  auto found = open_.find(key);
  if (found == open_.end()) return;
  if (--found->second == 0) open_.erase(found);
}

size_t AddressLimits::Count(const ip::address& address) const {
  Hold hold(mutex_);
  auto found = open_.find(AddressKey(address));
  return found == open_.end() ? 0 : found->second;
}

}  // namespace vesk::server
