// metricsagent: a stand-in for the sibling metrics agent on the query agent's local
// socket. It listens where the query agent dials, reads the agent's QuerySample records
// with Go's own encoding/gob, writes each one as a JSON line, and pushes MetricAgentData
// records (server variables) back when they are dropped into its push file.
//
// Standard library only: it builds offline with GO111MODULE=off.
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"sync"
	"syscall"
	"time"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// QuerySample as the query agent sends it; the field names are the identifiers.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentDataType uint8

type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

// A record the query agent does not know, for testing how it copes.
type Unrelated struct {
	Something int
}

type server struct {
	mu    sync.Mutex
	out   *os.File
	conns map[net.Conn]*gob.Encoder
	mode  string
}

func (s *server) logf(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "metricsagent: "+format+"\n", args...)
}

func (s *server) writeLine(v interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		s.logf("json: %v", err)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.out.Write(append(b, '\n'))
}

func (s *server) serve(c net.Conn) {
	enc := gob.NewEncoder(c)
	switch s.mode {
	case "garbage":
		c.Write([]byte{0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01})
	case "hugelen":
		// A length prefix of 2^62 bytes, then nothing.
		c.Write([]byte{0xf8, 0x40, 0, 0, 0, 0, 0, 0, 0})
	case "unknowntype":
		enc.Encode(Unrelated{Something: 7})
	}
	s.mu.Lock()
	s.conns[c] = enc
	s.mu.Unlock()
	s.logf("connected")
	defer func() {
		s.mu.Lock()
		delete(s.conns, c)
		s.mu.Unlock()
		c.Close()
		s.logf("disconnected")
	}()
	dec := gob.NewDecoder(c)
	for {
		var q QuerySample
		if err := dec.Decode(&q); err != nil {
			if err != io.EOF {
				s.logf("decode: %v", err)
				s.writeLine(map[string]string{"decode_error": err.Error()})
			}
			return
		}
		s.writeLine(q)
	}
}

func (s *server) push(records []MetricAgentData) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for c, enc := range s.conns {
		for _, r := range records {
			if err := enc.Encode(r); err != nil {
				s.logf("push: %v", err)
				c.Close()
				break
			}
		}
	}
	s.logf("pushed %d records to %d connections", len(records), len(s.conns))
}

// Watches the push file: when it appears, its JSON lines are sent to every connection and
// the file is removed. Writers rename a finished file into place.
func (s *server) watchPush(path string) {
	for range time.Tick(50 * time.Millisecond) {
		f, err := os.Open(path)
		if err != nil {
			continue
		}
		var records []MetricAgentData
		sc := bufio.NewScanner(f)
		for sc.Scan() {
			var r MetricAgentData
			if err := json.Unmarshal(sc.Bytes(), &r); err != nil {
				s.logf("push file: %v", err)
				continue
			}
			records = append(records, r)
		}
		f.Close()
		os.Remove(path)
		s.push(records)
	}
}

// Reads one JSON QuerySample from standard input and writes it gob-encoded (twice, so
// the second value shows the stream without definitions) to standard output.
func encodeSample() error {
	var q QuerySample
	if err := json.NewDecoder(os.Stdin).Decode(&q); err != nil {
		return err
	}
	enc := gob.NewEncoder(os.Stdout)
	if err := enc.Encode(q); err != nil {
		return err
	}
	return enc.Encode(q)
}

func main() {
	socket := flag.String("socket", "", "socket path to listen on")
	out := flag.String("out", "", "file that receives one JSON line per sample (default: stdout)")
	pushFile := flag.String("push", "", "file watched for MetricAgentData JSON lines to push")
	mode := flag.String("mode", "normal", "normal, garbage, hugelen or unknowntype (test peers)")
	encode := flag.Bool("encode-sample", false, "gob-encode a JSON QuerySample from stdin and exit")
	flag.Parse()

	if *encode {
		if err := encodeSample(); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return
	}
	if *socket == "" {
		fmt.Fprintln(os.Stderr, "metricsagent: -socket is required")
		os.Exit(2)
	}
	s := &server{out: os.Stdout, conns: map[net.Conn]*gob.Encoder{}, mode: *mode}
	if *out != "" {
		f, err := os.OpenFile(*out, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0600)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		s.out = f
	}
	if err := os.MkdirAll(filepath.Dir(*socket), 0700); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	os.Remove(*socket)
	ln, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	os.Chmod(*socket, 0600)
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-sigs
		ln.Close()
		os.Exit(0)
	}()
	if *pushFile != "" {
		go s.watchPush(*pushFile)
	}
	s.logf("listening on %s", *socket)
	for {
		c, err := ln.Accept()
		if err != nil {
			s.logf("accept: %v", err)
			return
		}
		go s.serve(c)
	}
}
