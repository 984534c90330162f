#!/usr/bin/env python3
"""The sentence that ends the road (and so scripts/demo): what each direction carried, the packets
and losses, and the verdict, from the programs' summaries as the road reads them."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402

PHONE = {"speaker_tone_hz": 441, "rtp_received": 1984, "rtp_lost": 2, "rtp_dropped": 1, "rtp_sent": 1990,
         "media_packets_received": 1987}
HOST = {"mic_tone_hz": 1000, "iso_in_bytes": 318000}


class SummarySentence(unittest.TestCase):
    def test_each_direction_and_the_verdict(self):
        cases = [
            # (what, host, phone, tone, reroute, problems, wanted parts)
            ("held", HOST, PHONE, None, False, [],
             ["The phone heard the PC's 440 Hz (1984 RTP packets, 2 lost, 1 refused)",
              "the PC's microphone heard the phone's 1000 Hz (1990 RTP packets sent, 318 kB",
              ": the road held."]),
            ("wrong tones", {"mic_tone_hz": 0}, dict(PHONE, speaker_tone_hz=523), None, False, ["a", "b"],
             ["The phone heard 523 Hz instead of the PC's 440 Hz", "heard nothing of the phone's 1000 Hz",
              ": the road BROKE (2 problems, listed above)."]),
            ("no summaries", None, None, None, False, ["no JSON summary"],
             ["The phone heard nothing of the PC's 440 Hz (0 RTP packets, 0 lost, 0 refused)",
              "the road BROKE (1 problem, listed above)."]),
            ("re-route", HOST, dict(PHONE, media_packets_received=0), {"tone_hz": 438}, True, [],
             ["The PC's default speaker played the call's 440 Hz",
              "the call's microphone heard the default microphone's 1000 Hz",
              "the phone kept the control link only (0 media packets reached it): the road held."]),
        ]
        for what, host, phone, tone, reroute, problems, wanted in cases:
            with self.subTest(what):
                sentence = road.summary_sentence(host, phone, tone, reroute, problems)
                self.assertNotIn("\n", sentence)
                for part in wanted:
                    self.assertIn(part, sentence)


if __name__ == "__main__":
    unittest.main()
