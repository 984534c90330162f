// What the desktop tests share: the stand-ins of the desktop's own services on the private session
// bus (they live on their own thread and connection, so the program's side really talks over the
// bus), and a driver that plays the user while a box or dialog holds the main thread.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QByteArray>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace desktop_test {

struct Note {
    std::string app;
    std::string summary;
    std::string body;
    std::string desktop_entry;  // the hint of that name
    int image_width = 0;        // the picture in the "image-data" hint; 0: none
    QByteArray image;           // its RGBA bytes
};

// Starts the icon watcher and the notification server (before the first icon is made).
void start_stand_ins();
void stop_stand_ins();
// Items registered with the watcher (bus names), in order.
std::vector<std::string> registered_items();
std::vector<Note> notes();

// The shown top-level widget with this object name; nullptr when none.
QWidget* shown(const char* object_name);

// Steps run one after the other from a timer, each until it returns true; runs while the main
// thread is held by a box or a dialog. Steps that wait time out after a bound and fail the test.
// Between two steps the user takes a moment, as a person does: a window is never closed within a
// frame of its first paint (the toolkit's Wayland client of Debian 12 can abort when a window hides
// as a frame of it is delivered; no person's hand is that fast).
class Driver {
public:
    explicit Driver(std::vector<std::function<bool()>> steps);
    ~Driver();
    bool finished() const { return next_ == steps_.size(); }
    size_t reached() const { return next_; }

private:
    static constexpr int kStepBoundMs = 20000;
    static constexpr int kPauseMs = 150;
    std::vector<std::function<bool()>> steps_;
    size_t next_ = 0;
    QTimer timer_;
    QElapsedTimer step_started_;
};

// Serves events until done() or the bound passes; true when done.
bool wait_for(const std::function<bool()>& done, int bound_ms = 20000);

}  // namespace desktop_test
