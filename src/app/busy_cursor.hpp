#pragma once
// The busy cursor while a handler waits on the network; a box shown meanwhile gets the normal one.
namespace tovu::app {

class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

    // Drops the busy cursor of the innermost guard early (before a message box).
    static void pause();

private:
    bool* active_slot_;
    bool active_ = true;
};

}  // namespace tovu::app
