// socket.io message model: a tree of reference-counted value nodes (integer,
// double, string, binary, array, object, boolean, null). Every conference
// signalling message is built and read as such a tree.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sio {

class message {
 public:
  enum flag {
    flag_integer = 0,
    flag_double = 1,
    flag_string = 2,
    flag_binary = 3,
    flag_array = 4,
    flag_object = 5,
    flag_boolean = 6,
    flag_null = 7,
  };

  using ptr = std::shared_ptr<message>;
  // Argument list of one emitted event or one acknowledgement.
  using list = std::vector<ptr>;

  virtual ~message();

  flag get_flag() const { return flag_; }

  // Each accessor answers for its own kind; on a node of another kind it
  // reports nothing and yields a neutral value (false, 0, 0.0, or an empty
  // per-thread fallback object that is emptied again at every such call).
  virtual bool get_bool() const;
  virtual int64_t get_int() const;
  virtual double get_double() const;
  virtual const std::string& get_string() const;
  virtual const std::shared_ptr<const std::string>& get_binary() const;
  virtual const std::vector<ptr>& get_vector() const;
  virtual std::vector<ptr>& get_vector();
  virtual const std::map<std::string, ptr>& get_map() const;
  virtual std::map<std::string, ptr>& get_map();

 protected:
  explicit message(flag f) : flag_(f) {}

 private:
  const flag flag_;
};

class int_message : public message {
 public:
  static message::ptr create(int64_t value);
  int64_t get_int() const override { return value_; }
  double get_double() const override { return static_cast<double>(value_); }

 protected:
  explicit int_message(int64_t value) : message(flag_integer), value_(value) {}

 private:
  const int64_t value_;
};

class double_message : public message {
 public:
  static message::ptr create(double value);
  double get_double() const override { return value_; }

 protected:
  explicit double_message(double value) : message(flag_double), value_(value) {}

 private:
  const double value_;
};

// Holds the bytes as given; no encoding check.
class string_message : public message {
 public:
  static message::ptr create(const std::string& value);
  static message::ptr create(std::string&& value);
  const std::string& get_string() const override { return value_; }

 protected:
  explicit string_message(std::string value) : message(flag_string), value_(std::move(value)) {}

 private:
  const std::string value_;
};

// Shares the buffer it is given; copies nothing.
class binary_message : public message {
 public:
  static message::ptr create(const std::shared_ptr<const std::string>& data);
  const std::shared_ptr<const std::string>& get_binary() const override { return data_; }

 protected:
  explicit binary_message(const std::shared_ptr<const std::string>& data)
      : message(flag_binary), data_(data) {}

 private:
  const std::shared_ptr<const std::string> data_;
};

class array_message : public message {
 public:
  static message::ptr create();
  const std::vector<ptr>& get_vector() const override { return elements_; }
  std::vector<ptr>& get_vector() override { return elements_; }

 protected:
  array_message() : message(flag_array) {}

 private:
  std::vector<ptr> elements_;
};

// Members are kept ordered by key bytes, whatever the insertion order.
class object_message : public message {
 public:
  static message::ptr create();
  const std::map<std::string, ptr>& get_map() const override { return members_; }
  std::map<std::string, ptr>& get_map() override { return members_; }

 protected:
  object_message() : message(flag_object) {}

 private:
  std::map<std::string, ptr> members_;
};

class bool_message : public message {
 public:
  static message::ptr create(bool value);
  bool get_bool() const override { return value_; }

 protected:
  explicit bool_message(bool value) : message(flag_boolean), value_(value) {}

 private:
  const bool value_;
};

class null_message : public message {
 public:
  static message::ptr create();

 protected:
  null_message() : message(flag_null) {}
};

// A new array whose first element is a string node holding `event_name`,
// followed by the (shared, not copied) elements of `args`.
message::ptr to_array_message(const std::string& event_name, const message::list& args);

}  // namespace sio
