// The 19 C exports (being written).
